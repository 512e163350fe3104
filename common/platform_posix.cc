// The POSIX implementation of the platform layer.
#include "common/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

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
    return info;
  }

  bool readDir(const std::string& dir, std::vector<std::string>* names) override {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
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
    return keepIfRegular(fd);
  }

  int create(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    return keepIfRegular(fd);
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

  bool close(int handle) override { return ::close(handle) == 0; }

  bool canCreateIn(const std::string& dir) override {
    return ::access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) == 0;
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
  static int keepIfRegular(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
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

}  // namespace

DiskInterface& disk() { return *gDisk; }
void setDisk(DiskInterface* replacement) { gDisk = replacement ? replacement : &gSystemDisk; }
DiskInterface& systemDisk() { return gSystemDisk; }

const char* environmentValue(const char* name) { return std::getenv(name); }

void writeStandardOutput(const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = ::write(STDOUT_FILENO, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the console is never tested for failure
    bytes += n;
    count -= static_cast<size_t>(n);
  }
}

bool standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void startProcess() { std::signal(SIGPIPE, SIG_IGN); }

void exitProcess(int status) { std::_Exit(status); }
