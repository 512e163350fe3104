// The POSIX implementation of the platform layer.
#include "common/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.valid = true;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return id;
}

std::string orDot(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

class PosixDisk : public DiskInterface {
 public:
  EntryInfo stat(const std::string& path) override {
    EntryInfo info;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return info;
    if (S_ISREG(st.st_mode)) {
      info.kind = EntryKind::kRegular;
      info.size = static_cast<int64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      info.kind = EntryKind::kDirectory;
    } else {
      info.kind = EntryKind::kOther;
    }
    info.writable = (st.st_mode & 0222) != 0;
    info.identity = identityOf(st);
    return info;
  }

  bool readDir(const std::string& dir, std::vector<std::string>* names) override {
    DIR* d = ::opendir(orDot(dir).c_str());
    if (!d) return false;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names->push_back(name);
    }
    ::closedir(d);
    return true;
  }

  int open(const std::string& path, bool forUpdate) override {
    // O_NONBLOCK keeps a FIFO from blocking the open; anything that is not
    // a regular file is refused right after.
    int fd = ::open(path.c_str(), (forUpdate ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    return keepIfRegular(fd, forUpdate);
  }

  int create(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (::geteuid() == 0) {
      // The file belongs to whoever owns its folder, so that a BBS run by
      // its own user can write it.
      std::string dir = path.substr(0, path.rfind('/') + 1);
      struct stat ds;
      if (::stat(orDot(dir).c_str(), &ds) == 0 && ::fchown(fd, ds.st_uid, ds.st_gid) != 0) {
        // Left as created: not every file system keeps owners.
      }
    }
    return keepIfRegular(fd, true);
  }

  long read(int handle, int64_t offset, void* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::pread(handle, buf, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }

  long write(int handle, int64_t offset, const void* buf, size_t size) override {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(handle, static_cast<const char*>(buf) + done, size - done,
                           static_cast<off_t>(offset + static_cast<int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return done > 0 ? static_cast<long>(done) : -1;
      done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
  }

  bool sync(int handle) override {
    for (;;) {
      if (::fsync(handle) == 0) return true;
      if (errno == EINTR) continue;
      return errno == EINVAL || errno == EROFS;  // no sync on this file system: nothing to wait for
    }
  }

  bool syncDirectory(const std::string& dir) override {
    int fd = ::open(orDot(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = sync(fd);
    ::close(fd);
    return ok;
  }

  FileIdentity identity(int handle) override {
    struct stat st;
    if (::fstat(handle, &st) != 0) return FileIdentity();
    return identityOf(st);
  }

  bool close(int handle) override { return ::close(handle) == 0; }

  bool remove(const std::string& path) override { return ::unlink(path.c_str()) == 0; }

  bool canCreateIn(const std::string& dir) override {
    const std::string d = orDot(dir);
    if (::access(d.c_str(), W_OK | X_OK) != 0) return false;
    struct statvfs vfs;
    if (::statvfs(d.c_str(), &vfs) != 0) return true;
    if (vfs.f_files == 0) return true;  // no fixed number of inodes
    return (::geteuid() == 0 ? vfs.f_ffree : vfs.f_favail) > 0;
  }

  std::string currentDirectory() override {
    std::vector<char> buf(PATH_MAX + 1);
    for (;;) {
      if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
      if (errno != ERANGE) return std::string(".");
      buf.resize(buf.size() * 2);
    }
  }

 private:
  static int keepIfRegular(int fd, bool forUpdate) {
    struct stat st;
    // A file no one may write is read-only as DOS would see it: root too
    // is refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (forUpdate && (st.st_mode & 0222) == 0)) {
      ::close(fd);
      return -1;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  }
};

PosixDisk gSystemDisk;
DiskInterface* gDisk = &gSystemDisk;

volatile sig_atomic_t gPendingSignal = 0;
bool gIgnoring = false;
void (*gWaitHook)() = nullptr;

extern "C" void noteSignal(int signalNumber) {
  if (gPendingSignal == 0) gPendingSignal = signalNumber;
}

void writeAll(int fd, const char* bytes, size_t count) {
  bool hookRan = false;
  while (count > 0) {
    ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) {
      // A signal came while the console held the write up (a paused
      // terminal): the pending changes go into the files first.
      if (gPendingSignal != 0 && !hookRan && gWaitHook) {
        hookRan = true;
        gWaitHook();
      }
      continue;
    }
    if (n <= 0) return;  // the console is never tested for failure
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

// Which files other processes hold open, from the last scan: by device
// and inode, every process seen holding it.
std::map<std::pair<uint64_t, uint64_t>, std::vector<FileHolder>> gHolders;

// Whether process pid holds the file open now (the scan may be old: the
// file it saw may be gone and its inode given to a new one).
bool holdsNow(int pid, const std::pair<uint64_t, uint64_t>& key) {
  std::string base = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(base.c_str());
  if (!fds) return false;
  bool found = false;
  while (struct dirent* f = ::readdir(fds)) {
    if (f->d_name[0] == '.') continue;
    struct stat st;
    if (::stat((base + "/" + f->d_name).c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == key.first &&
        static_cast<uint64_t>(st.st_ino) == key.second) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

bool isOwnProgram(const std::string& command) {
  return command == "quorel" || command == "halvorne" || command == "bbs-undo";
}

// Whether a process running an emulator (qemu-user: a program built for
// another processor) runs one of this project's programs: the command
// name is the emulator's, the program's path one of the words of its
// command line.
bool isOwnProgramEmulated(const std::string& command, const std::string& procDir) {
  if (command.compare(0, 5, "qemu-") != 0) return false;
  FILE* f = std::fopen((procDir + "/cmdline").c_str(), "r");
  if (!f) return false;
  std::string word;
  bool own = false;
  for (int c; !own && (c = std::fgetc(f)) != EOF;) {
    if (c != '\0') {
      word += static_cast<char>(c);
      continue;
    }
    own = isOwnProgram(word.substr(word.rfind('/') + 1));
    word.clear();
  }
  std::fclose(f);
  return own;
}

}  // namespace

DiskInterface& disk() { return *gDisk; }
void setDisk(DiskInterface* replacement) { gDisk = replacement ? replacement : &gSystemDisk; }
DiskInterface& systemDisk() { return gSystemDisk; }

const char* environmentValue(const char* name) { return std::getenv(name); }

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) continue;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void writeStandardOutput(const char* bytes, size_t count) { writeAll(STDOUT_FILENO, bytes, count); }
void writeStandardError(const char* bytes, size_t count) { writeAll(STDERR_FILENO, bytes, count); }

bool standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int standardOutputColumns() {
  struct winsize ws;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

bool standardOutputTakesSequences() { return standardOutputIsTerminal(); }

void startProcess() {
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = noteSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a console write held up by a paused terminal returns
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  gPendingSignal = 0;
  gIgnoring = false;
}

int pendingInterrupt() { return gIgnoring ? 0 : static_cast<int>(gPendingSignal); }

void ignoreInterrupts() {
  gIgnoring = true;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_IGN);
}

void setInterruptWhileWaitingHook(void (*hook)()) { gWaitHook = hook; }

void dieOfSignal(int signalNumber) {
  std::signal(signalNumber, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signalNumber);
  std::_Exit(128 + signalNumber);
}

LockResult takeRepairLock(const std::string& hostPath) {
  // The descriptor stays open to the end of the process: closing it would
  // drop the lock.
  int fd = ::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return LockResult::kFailed;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockResult::kLocked;
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return LockResult::kBusy;
    if (e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL) return LockResult::kUnsupported;
    return LockResult::kFailed;
  }
}

bool scanFileHolders() {
  gHolders.clear();
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const int procFd = ::dirfd(proc);
  const long self = static_cast<long>(::getpid());
  bool sawAny = false;
  std::vector<std::pair<uint64_t, uint64_t>> held;
  while (struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    sawAny = true;
    if (pid == self) continue;
    // The regular files the process holds, looked at from its fd folder.
    const std::string base = e->d_name;
    const int fdFolder = ::openat(procFd, (base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0) continue;  // another user's process, or gone
    DIR* fds = ::fdopendir(fdFolder);
    if (!fds) {
      ::close(fdFolder);
      continue;
    }
    held.clear();
    while (struct dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st;
      if (::fstatat(fdFolder, f->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      held.emplace_back(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    }
    ::closedir(fds);
    if (held.empty()) continue;
    // Its name, only for a process that holds some file.
    std::string command;
    const int commFd = ::openat(procFd, (base + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (commFd >= 0) {
      char buf[64];
      const ssize_t n = ::read(commFd, buf, sizeof buf - 1);
      ::close(commFd);
      if (n > 0) command.assign(buf, static_cast<size_t>(n));
      const size_t line = command.find('\n');
      if (line != std::string::npos) command.erase(line);
    }
    if (isOwnProgram(command) || isOwnProgramEmulated(command, "/proc/" + base)) continue;
    for (const auto& key : held) {
      std::vector<FileHolder>& holders = gHolders[key];
      if (holders.empty() || holders.back().pid != pid) holders.push_back(FileHolder{static_cast<int>(pid), command});
    }
  }
  ::closedir(proc);
  return sawAny;
}

bool findFileHolder(const FileIdentity& file, FileHolder* holder) {
  if (!file.valid) return false;
  const auto key = std::make_pair(file.device, file.inode);
  auto it = gHolders.find(key);
  if (it == gHolders.end()) return false;
  std::vector<FileHolder> holders = it->second;
  std::sort(holders.begin(), holders.end(), [](const FileHolder& a, const FileHolder& b) { return a.pid < b.pid; });
  for (const FileHolder& h : holders) {
    if (holdsNow(h.pid, key)) {
      *holder = h;
      return true;
    }
  }
  return false;
}

std::string currentDateTime() {
  std::time_t t = std::time(nullptr);
  struct tm local;
  char buf[32] = "0000-00-00 00:00:00";
  if (::localtime_r(&t, &local)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

void exitProcess(int status) { std::_Exit(status); }
