// The POSIX implementation of the platform layer.
//
// Run by root, the disk works with the rights of the owners of the BBS's
// folders: on Linux setfsuid and setfsgid change the rights of file access
// alone (with setgroups for the owner's groups), so the look at other
// processes' files, the watch and the locks keep root's.  Paths are walked
// one component at a time from descriptors of the folders on the way, so
// that what was checked is what is opened.
#include "common/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/fsuid.h>
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>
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

std::string systemReason(int error) { return std::strerror(error); }

// A descriptor closed when the object goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// ---- Rights ----------------------------------------------------------

// The rights of file access in force.  Only a process whose effective
// user is root changes them.
struct Rights {
  bool root = false;
  uid_t selfUid = 0;  // the process's effective user and group
  gid_t selfGid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> ownGroups;  // root's own supplementary groups
  std::map<std::pair<uid_t, gid_t>, std::vector<gid_t>> groupsOf;
  std::map<uid_t, std::string> nameOf;  // "" when the uid has no account
};
Rights gRights;

void startRights() {
  gRights = Rights();
  gRights.root = ::geteuid() == 0;
  gRights.uid = gRights.selfUid = ::geteuid();
  gRights.gid = gRights.selfGid = ::getegid();
  int n = ::getgroups(0, nullptr);
  if (n > 0) {
    gRights.ownGroups.resize(static_cast<size_t>(n));
    n = ::getgroups(n, gRights.ownGroups.data());
    gRights.ownGroups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
}

// The account name of uid, or "" when it has none.
const std::string& accountName(uid_t uid) {
  auto it = gRights.nameOf.find(uid);
  if (it != gRights.nameOf.end()) return it->second;
  std::string name;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    name = found->pw_name;
  return gRights.nameOf.emplace(uid, name).first->second;
}

// The supplementary groups of uid from the group database; none when the
// uid has no account.
const std::vector<gid_t>& groupsFor(uid_t uid, gid_t gid) {
  auto key = std::make_pair(uid, gid);
  auto it = gRights.groupsOf.find(key);
  if (it != gRights.groupsOf.end()) return it->second;
  std::vector<gid_t> groups;
  const std::string& name = accountName(uid);
  if (!name.empty()) {
    int n = 64;
    for (int attempt = 0; attempt < 8; ++attempt) {
      groups.resize(static_cast<size_t>(n));
      int want = n;
      if (::getgrouplist(name.c_str(), gid, groups.data(), &want) >= 0) {
        groups.resize(static_cast<size_t>(want));
        break;
      }
      n = want > n ? want : n * 2;
      groups.clear();
    }
  }
  return gRights.groupsOf.emplace(key, groups).first->second;
}

// Switches the rights of file access to uid and gid (root only; nothing
// when they are in force already).
void become(uid_t uid, gid_t gid) {
  if (!gRights.root || (gRights.uid == uid && gRights.gid == gid)) return;
#ifdef __linux__
  if (uid == 0) {
    ::setfsuid(0);
    ::setgroups(gRights.ownGroups.size(), gRights.ownGroups.data());
    ::setfsgid(gid);
  } else {
    const std::vector<gid_t>& groups = groupsFor(uid, gid);
    ::setgroups(groups.size(), groups.data());
    ::setfsgid(gid);
    ::setfsuid(uid);
  }
  gRights.uid = uid;
  gRights.gid = gid;
#else
  (void)uid;
  (void)gid;
#endif
}

void becomeOwnSelf() { become(gRights.selfUid, gRights.selfGid); }

// "user bbs (uid 1000)" or "uid 47000".
std::string whoIs(uid_t uid) {
  const std::string& name = accountName(uid);
  if (name.empty()) return "uid " + std::to_string(uid);
  return "user " + name + " (uid " + std::to_string(uid) + ")";
}

// ---- The walk ----------------------------------------------------------

// Where a walk ended: the folder holding the entry, and the entry.
struct WalkEnd {
  Fd folder;            // O_PATH descriptor of the folder
  struct stat folderSt;
  std::string folderText;  // as walked, for messages
  std::string name;        // the entry's name in it ("." for the folder itself)
  bool exists = false;
  struct stat st;          // the entry (never a link)
  // The rights to work with there: those of the first folder of a user
  // other than root that the walk entered (they never rise again, links
  // followed or not), or root's before any.
  uid_t rightsUid = 0;
  gid_t rightsGid = 0;
  std::string rightsText;  // the folder whose owner's rights those are
  bool floorSet = false;    // the walk entered such a folder
  std::string floorText;
};

// The first folder of a user other than root that a walk entered.
struct Floor {
  bool set = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string text;
  void enter(const struct stat& folder, const std::string& folderText) {
    if (set || folder.st_uid == 0) return;
    set = true;
    uid = folder.st_uid;
    gid = folder.st_gid;
    text = folderText;
  }
};

std::vector<std::string> splitComponents(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

std::string joinText(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

const char* kindWord(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISLNK(st.st_mode)) return "link";
  return "file";
}

// Passing from a folder owned by one user (not root) to something owned
// by another is what a planted link or folder looks like.
bool unsafeStep(const struct stat& from, const struct stat& to) {
  return from.st_uid != 0 && to.st_uid != from.st_uid;
}

class PosixDisk : public DiskInterface {
 public:
  EntryInfo stat(const std::string& path) override {
    failure_ = DiskFailure();
    EntryInfo info;
    struct stat st;
    if (plain()) {
      if (::stat(path.c_str(), &st) != 0) {
        noteError(errno);
        if (failure_.any()) info.kind = EntryKind::kOther;
        return info;
      }
    } else {
      WalkEnd end;
      if (!walk(path, &end)) {
        if (failure_.any()) info.kind = EntryKind::kOther;
        return info;
      }
      if (!end.exists) return info;
      st = end.st;
    }
    return infoOf(st);
  }

  bool readDir(const std::string& dir, std::vector<std::string>* names) override {
    failure_ = DiskFailure();
    Fd fd;
    if (plain()) {
      fd = Fd(::open(orDot(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
      WalkEnd end;
      if (!walk(orDot(dir), &end) || !end.exists) return false;
      // A folder of root's is read with root's rights: names, not files.
      if (end.st.st_uid == 0) becomeOwnSelf();
      else become(end.rightsUid, end.rightsGid);
      fd = Fd(::openat(end.folder.fd, end.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.fd < 0) noteOwnerError(errno, end);
    }
    if (fd.fd < 0) {
      if (plain()) noteError(errno);
      return false;
    }
    DIR* d = ::fdopendir(fd.fd);
    if (!d) return false;
    fd.fd = -1;  // the stream owns it now
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names->push_back(name);
    }
    ::closedir(d);
    return true;
  }

  int open(const std::string& path, bool forUpdate) override {
    failure_ = DiskFailure();
    // O_NONBLOCK keeps a FIFO from blocking the open; anything that is not
    // a regular file is refused right after.
    const int flags = (forUpdate ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
    if (plain()) {
      int fd = ::open(path.c_str(), flags);
      if (fd < 0) {
        noteError(errno);
        return -1;
      }
      return keepIfRegular(fd, forUpdate, nullptr, path);
    }
    WalkEnd end;
    if (!walk(path, &end)) return -1;
    if (!end.exists) return -1;
    if (!S_ISREG(end.st.st_mode)) {
      failure_.reason = "not a regular file";
      return -1;
    }
    become(end.rightsUid, end.rightsGid);
    int fd = ::openat(end.folder.fd, end.name.c_str(), flags | O_NOFOLLOW);
    if (fd < 0) {
      noteOwnerError(errno, end);
      return -1;
    }
    return keepIfRegular(fd, forUpdate, &end, path);
  }

  bool mayOpenForUpdate(const std::string& path) override {
    failure_ = DiskFailure();
    Fd fd;
    if (plain()) {
      fd = Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (fd.fd < 0) {
        noteError(errno);
        return false;
      }
      if (keepIfRegular(fd.fd, true, nullptr, path) < 0) {
        fd.fd = -1;  // closed there
        return false;
      }
      if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        noteError(errno);
        return false;
      }
      return true;
    }
    WalkEnd end;
    if (!walk(path, &end) || !end.exists) return false;
    if (!S_ISREG(end.st.st_mode)) {
      failure_.reason = "not a regular file";
      return false;
    }
    become(end.rightsUid, end.rightsGid);
    int f = ::openat(end.folder.fd, end.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) {
      noteOwnerError(errno, end);
      return false;
    }
    f = keepIfRegular(f, true, &end, path);
    if (f < 0) return false;
    fd = Fd(f);
    if (::faccessat(end.folder.fd, end.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      noteOwnerError(errno, end);
      return false;
    }
    return true;
  }

  int create(const std::string& path) override {
    failure_ = DiskFailure();
    if (own_) {
      becomeOwnSelf();
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        noteError(errno);
        return -1;
      }
      return keepIfRegular(fd, true, nullptr, path);
    }
    if (plain()) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        noteError(errno);
        return -1;
      }
      return keepIfRegular(fd, true, nullptr, path);
    }
    WalkEnd end;
    if (!walk(path, &end)) return -1;
    if (end.exists) {
      noteError(EEXIST);
      return -1;
    }
    // Created with the rights of the folder's owner, the file is that
    // owner's (and its folder's group's) by itself.
    become(end.rightsUid, end.rightsGid);
    int fd = ::openat(end.folder.fd, end.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      noteOwnerError(errno, end);
      return -1;
    }
    return keepIfRegular(fd, true, &end, path);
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
    failure_ = DiskFailure();
    Fd fd;
    if (plain()) {
      fd = Fd(::open(orDot(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
      WalkEnd end;
      if (!walk(orDot(dir), &end) || !end.exists) return false;
      // A folder of root's is read with root's rights: names, not files.
      if (end.st.st_uid == 0) becomeOwnSelf();
      else become(end.rightsUid, end.rightsGid);
      fd = Fd(::openat(end.folder.fd, end.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.fd < 0) return false;
    return sync(fd.fd);
  }

  FileIdentity identity(int handle) override {
    struct stat st;
    if (::fstat(handle, &st) != 0) return FileIdentity();
    return identityOf(st);
  }

  int64_t linkCount(int handle) override {
    struct stat st;
    if (::fstat(handle, &st) != 0) return 0;
    return static_cast<int64_t>(st.st_nlink);
  }

  bool close(int handle) override { return ::close(handle) == 0; }

  bool remove(const std::string& path) override {
    failure_ = DiskFailure();
    if (plain()) {
      if (own_) becomeOwnSelf();
      if (::unlink(path.c_str()) == 0) return true;
      noteError(errno);
      return false;
    }
    WalkEnd end;
    if (!walk(path, &end) || !end.exists || !S_ISREG(end.st.st_mode)) return false;
    become(end.rightsUid, end.rightsGid);
    if (::unlinkat(end.folder.fd, end.name.c_str(), 0) == 0) return true;
    noteOwnerError(errno, end);
    return false;
  }

  bool canCreateIn(const std::string& dir) override {
    failure_ = DiskFailure();
    Fd fd;
    if (plain()) {
      fd = Fd(::open(orDot(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd.fd < 0 || ::faccessat(fd.fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
    } else {
      WalkEnd end;
      if (!walk(orDot(dir), &end) || !end.exists || !S_ISDIR(end.st.st_mode)) return false;
      // A folder of root's is read with root's rights: names, not files.
      if (end.st.st_uid == 0) becomeOwnSelf();
      else become(end.rightsUid, end.rightsGid);
      fd = Fd(::openat(end.folder.fd, end.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.fd < 0) return false;
      // A file made in it is made with the rights the walk has there.
      if (end.rightsUid == 0) become(end.st.st_uid, end.st.st_gid);
      else become(end.rightsUid, end.rightsGid);
      if (::faccessat(fd.fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return false;
    }
    struct statvfs vfs;
    if (::fstatvfs(fd.fd, &vfs) != 0) return true;
    if (vfs.f_flag & ST_RDONLY) return false;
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

  std::string canonicalFolder(const std::string& dir) override {
    failure_ = DiskFailure();
    std::string out;
    if (plain()) {
      char* real = ::realpath(orDot(dir).c_str(), nullptr);
      if (!real) return out;
      out = real;
      std::free(real);
    } else {
      WalkEnd end;
      if (!walk(orDot(dir), &end) || !end.exists || !S_ISDIR(end.st.st_mode)) return out;
      Fd fd(::openat(end.folder.fd, end.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.fd < 0) return out;
      out = linkText(("/proc/self/fd/" + std::to_string(fd.fd)).c_str());
      if (out.empty() || out[0] != '/') {
        becomeOwnSelf();
        char* real = ::realpath(orDot(dir).c_str(), nullptr);
        out = real ? real : "";
        std::free(real);
      }
    }
    if (out.empty()) return out;
    if (out.back() != '/') out += '/';
    return out;
  }

  DiskFailure lastFailure() override { return failure_; }

  void limitRightsTo(const std::string& path) override {
    if (!gRights.root || ceiling_.set) return;
    const DiskFailure kept = failure_;
    WalkEnd end;
    if (walk(path, &end) && end.exists) {
      if (end.st.st_uid != 0) {
        ceiling_.set = true;
        ceiling_.uid = end.st.st_uid;
        ceiling_.gid = end.st.st_gid;
        ceiling_.text = end.folderText;
      } else {
        ceiling_.enter(end.folderSt, end.folderText);
      }
      if (ceiling_.set) forgetFolders();  // walked with more rights than now
    }
    failure_ = kept;
  }

  bool ownAlone(int handle) override {
    struct stat st;
    return ::fstat(handle, &st) == 0 && st.st_uid == gRights.selfUid && (st.st_mode & 022) == 0;
  }

  void useOwnRights(bool own) override {
    own_ = own;
    if (own) becomeOwnSelf();
  }

 private:
  // Whether calls go straight to the system: not root, or the run's own
  // files.
  bool plain() const { return !gRights.root || own_; }

  static EntryInfo infoOf(const struct stat& st) {
    EntryInfo info;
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

  // The reason of a failed call, when it is more than that nothing is
  // there.
  void noteError(int error) {
    if (error == EISDIR || error == ENXIO) failure_.reason = "not a regular file";
    else if (error != ENOENT) failure_.reason = systemReason(error);
  }
  // The same for a call made with the rights the walk had at end.
  void noteOwnerError(int error, const WalkEnd& end) {
    noteError(error);
    if (failure_.reason.empty()) return;
    noteOwner(end.rightsUid, end.rightsText);
  }
  void noteOwner(uid_t uid, const std::string& text) {
    failure_.asWhom = whoIs(uid);
    failure_.ownerFolder = text;
    const std::string& name = accountName(uid);
    if (uid != 0) failure_.hintUser = name.empty() ? "'#" + std::to_string(uid) + "'" : name;
  }
  void refuse(const std::string& path, const struct stat& from, const struct stat& to) {
    failure_.refusal = path + " leads from a folder of uid " + std::to_string(from.st_uid) + " to a " +
                       kindWord(to) + " of uid " + std::to_string(to.st_uid);
    const std::string& name = accountName(from.st_uid);
    failure_.hintUser = name.empty() ? "'#" + std::to_string(from.st_uid) + "'" : name;
  }

  static std::string linkText(const char* path) {
    std::vector<char> buf(PATH_MAX + 1);
    for (int attempt = 0; attempt < 6; ++attempt) {
      ssize_t n = ::readlink(path, buf.data(), buf.size());
      if (n < 0) return std::string();
      if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
      buf.resize(buf.size() * 2);
    }
    return std::string();
  }
  static std::string linkTextAt(int folder, const std::string& name) {
    std::vector<char> buf(PATH_MAX + 1);
    for (int attempt = 0; attempt < 6; ++attempt) {
      ssize_t n = ::readlinkat(folder, name.c_str(), buf.data(), buf.size());
      if (n < 0) return std::string();
      if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
      buf.resize(buf.size() * 2);
    }
    return std::string();
  }

  // Walks path one component at a time, with the rights of each folder's
  // owner, links followed as met; refuses a step from a folder of one user
  // (not root) into anything of another.  True when the folder holding the
  // last component was reached (the component itself may be missing).
  // An empty path names nothing, as for the system's own calls.
  bool walk(const std::string& path, WalkEnd* end) {
    if (path.empty()) return false;
    std::deque<std::string> parts;
    Fd cur;
    struct stat curSt;
    std::string curText;
    becomeOwnSelf();
    // A folder walked before is taken from its descriptor: the walk goes on
    // from there with the last component.
    Floor floor = ceiling_;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < path.size()) {
      const CachedFolder* f = cachedFolder(path.substr(0, slash));
      if (f) {
        cur = Fd(::dup(f->fd));
        curSt = f->st;
        curText = f->text;
        floor = f->floor.set ? f->floor : ceiling_;
        parts.push_back(path.substr(slash + 1));
      }
    }
    if (cur.fd < 0) {
      for (std::string& p : splitComponents(path)) parts.push_back(std::move(p));
      if (!path.empty() && path[0] == '/') {
        cur = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        curText = "/";
      } else {
        cur = Fd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        curText = currentDirectory();
      }
      if (cur.fd < 0 || ::fstat(cur.fd, &curSt) != 0) {
        noteError(errno);
        return false;
      }
      floor.enter(curSt, curText);
    }
    // The rights inside the folder in hand.
    auto rightsAt = [&](WalkEnd* at) {
      at->rightsUid = floor.set ? floor.uid : curSt.st_uid;
      at->rightsGid = floor.set ? floor.gid : curSt.st_gid;
      at->rightsText = floor.set && curSt.st_uid != floor.uid ? floor.text : curText;
      at->floorSet = floor.set;
      at->floorText = floor.text;
    };
    if (parts.empty()) parts.push_back(".");
    int links = 0;
    while (!parts.empty()) {
      const std::string c = parts.front();
      parts.pop_front();
      const bool last = parts.empty();
      if (c == "." || c == "..") {
        if (c == "." && !last) continue;
        if (c == ".." ) {
          Fd up(::openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
          struct stat upSt;
          if (up.fd < 0 || ::fstat(up.fd, &upSt) != 0) {
            noteError(errno);
            return false;
          }
          // Up to a folder of root's the walk keeps its rights.
          if (unsafeStep(curSt, upSt) && upSt.st_uid != 0) {
            refuse(path, curSt, upSt);
            return false;
          }
          cur = std::move(up);
          curSt = upSt;
          size_t slash = curText.find_last_of('/', curText.size() > 1 ? curText.size() - 2 : 0);
          curText = slash == std::string::npos || slash == 0 ? "/" : curText.substr(0, slash);
          if (!last) continue;
        }
        rightsAt(end);
        end->folder = std::move(cur);
        end->folderSt = curSt;
        end->folderText = curText;
        end->name = ".";
        end->exists = true;
        end->st = curSt;
        return true;
      }
      // Looking into a folder of root's takes root's rights (what is done
      // there with a file is done with the walk's); into anyone else's,
      // the walk's own.
      if (curSt.st_uid == 0) {
        becomeOwnSelf();
      } else {
        WalkEnd here;
        rightsAt(&here);
        become(here.rightsUid, here.rightsGid);
      }
      struct stat st;
      if (::fstatat(cur.fd, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int e = errno;
        if (e == ENOENT && last) {
          rightsAt(end);
          end->folder = std::move(cur);
          end->folderSt = curSt;
          end->folderText = curText;
          end->name = c;
          end->exists = false;
          return true;
        }
        WalkEnd at;
        rightsAt(&at);
        noteOwnerError(e, at);
        return false;
      }
      if (unsafeStep(curSt, st)) {
        refuse(path, curSt, st);
        return false;
      }
      if (S_ISLNK(st.st_mode)) {
        if (++links > 40) {
          noteError(ELOOP);
          return false;
        }
        const std::string target = linkTextAt(cur.fd, c);
        if (target.empty()) {
          WalkEnd at;
          rightsAt(&at);
          noteOwnerError(errno ? errno : ENOENT, at);
          return false;
        }
        std::vector<std::string> more = splitComponents(target);
        for (size_t i = more.size(); i-- > 0;) parts.push_front(more[i]);
        if (target[0] == '/') {
          Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
          struct stat rootSt;
          if (root.fd < 0 || ::fstat(root.fd, &rootSt) != 0) {
            noteError(errno);
            return false;
          }
          // The walk starts again at the root; its rights stay those it
          // had (a link of one user's never lends root's).
          cur = std::move(root);
          curSt = rootSt;
          curText = "/";
        }
        if (parts.empty()) parts.push_back(".");
        continue;
      }
      if (last) {
        rightsAt(end);
        end->folder = std::move(cur);
        end->folderSt = curSt;
        end->folderText = curText;
        end->name = c;
        end->exists = true;
        end->st = st;
        return true;
      }
      if (!S_ISDIR(st.st_mode)) {
        noteError(ENOTDIR);
        return false;
      }
      Fd next(::openat(cur.fd, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat nextSt;
      if (next.fd < 0 || ::fstat(next.fd, &nextSt) != 0) {
        WalkEnd at;
        rightsAt(&at);
        noteOwnerError(errno, at);
        return false;
      }
      if (unsafeStep(curSt, nextSt)) {  // swapped since the look
        refuse(path, curSt, nextSt);
        return false;
      }
      cur = std::move(next);
      curSt = nextSt;
      curText = joinText(curText, c);
      floor.enter(curSt, curText);
    }
    return false;
  }

  // Keeps a descriptor that names a regular file; for update, one that
  // some permission bit lets be written (a file no one may write is
  // read-only as DOS would see it: root too is refused).  end: the walk
  // that found it, whose step into the file is checked again on what was
  // opened.
  int keepIfRegular(int fd, bool forUpdate, const WalkEnd* end, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      noteError(errno);
      ::close(fd);
      return -1;
    }
    if (end && unsafeStep(end->folderSt, st)) {
      refuse(path, end->folderSt, st);
      ::close(fd);
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      failure_.reason = "not a regular file";
      ::close(fd);
      return -1;
    }
    if (forUpdate && (st.st_mode & 0222) == 0) {
      failure_.reason = "read-only";
      ::close(fd);
      return -1;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  }

  // The folders walked so far, by their path as given: a descriptor of
  // each, what it is, and its text for messages.
  struct CachedFolder {
    int fd = -1;
    struct stat st;
    std::string text;
    Floor floor;  // the rights the walk to it had
  };
  const CachedFolder* cachedFolder(const std::string& folder) {
    auto it = folders_.find(folder);
    if (it != folders_.end()) return &it->second;
    WalkEnd e;
    if (!walk(folder, &e) || !e.exists || !S_ISDIR(e.st.st_mode)) return nullptr;
    become(e.rightsUid, e.rightsGid);
    Fd fd(::openat(e.folder.fd, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || st.st_dev != e.st.st_dev || st.st_ino != e.st.st_ino) return nullptr;
    if (folders_.size() >= 64) forgetFolders();
    CachedFolder c;
    c.fd = fd.fd;
    fd.fd = -1;
    c.st = st;
    c.text = e.name == "." ? e.folderText : joinText(e.folderText, e.name);
    if (e.floorSet) {
      c.floor.set = true;
      c.floor.uid = e.rightsUid;
      c.floor.gid = e.rightsGid;
      c.floor.text = e.floorText;
    } else {
      c.floor.enter(st, c.text);
    }
    return &folders_.emplace(folder, c).first->second;
  }

 public:
  // Closes the descriptors of the folders walked so far.
  void forgetFolders() {
    for (auto& f : folders_) ::close(f.second.fd);
    folders_.clear();
  }

 private:
  DiskFailure failure_;
  bool own_ = false;
  std::map<std::string, CachedFolder> folders_;
 public:
  // The rights no walk rises above (see limitRightsTo); cleared for a new
  // run.
  Floor ceiling_;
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

// ---- Other processes ----------------------------------------------------

// The identities of this project's programs: the three beside this
// process's own executable.
std::set<FileIdentity> gOwnPrograms;
bool gOwnProgramsKnown = false;

const std::set<FileIdentity>& ownPrograms() {
  if (gOwnProgramsKnown) return gOwnPrograms;
  gOwnProgramsKnown = true;
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return gOwnPrograms;
  std::string self(buf.data(), static_cast<size_t>(n));
  std::string folder = self.substr(0, self.rfind('/') + 1);
  for (const char* name : {"quorel", "halvorne", "bbs-undo"}) {
    struct stat st;
    if (::stat((folder + name).c_str(), &st) == 0) gOwnPrograms.insert(identityOf(st));
  }
  return gOwnPrograms;
}

bool isOwnProgramFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && ownPrograms().count(identityOf(st)) > 0;
}

// Whether process pid runs one of this project's programs: its executable,
// or, under an emulator (qemu-user), one of the words of its command line.
// *name is then the program's file name under an emulator (whose own name
// says nothing), else left as it is.
bool runsOwnProgram(const std::string& procDir, std::string* name) {
  if (ownPrograms().empty()) return false;
  if (isOwnProgramFile(procDir + "/exe")) return true;
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink((procDir + "/exe").c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return false;
  std::string exe(buf.data(), static_cast<size_t>(n));
  std::string base = exe.substr(exe.rfind('/') + 1);
  if (base.compare(0, 5, "qemu-") != 0) return false;
  FILE* f = std::fopen((procDir + "/cmdline").c_str(), "r");
  if (!f) return false;
  std::string word;
  bool own = false;
  int words = 0;
  for (int c; !own && words < 64 && (c = std::fgetc(f)) != EOF;) {
    if (c != '\0') {
      if (word.size() < PATH_MAX) word += static_cast<char>(c);
      continue;
    }
    ++words;
    own = !word.empty() && isOwnProgramFile(word);
    if (own) *name = word.substr(word.rfind('/') + 1);
    word.clear();
  }
  std::fclose(f);
  return own;
}

// Whether the process is on its way out: its memory is gone (its exe link
// with it) though its descriptors are not yet closed. Such a process runs
// no more of its code, so it writes nothing more. The link of a process
// whose descriptors this one may read is otherwise always readable.
bool isExiting(const std::string& procDir) {
  char buf[8];
  return ::readlink((procDir + "/exe").c_str(), buf, sizeof buf) < 0 && errno == ENOENT;
}

// Whether descriptor fd of the process still names the file `held` and is
// open for writing. A descriptor closed (or opened again on another file)
// since the scan saw it holds nothing: the process is reading or has let go.
bool heldForUpdate(const std::string& procDir, const char* fd, const FileIdentity& held) {
  FILE* f = std::fopen((procDir + "/fdinfo/" + fd).c_str(), "r");
  if (!f) return false;
  char line[256];
  bool forUpdate = false;
  bool sawFlags = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "flags:", 6) != 0) continue;
    unsigned long flags = std::strtoul(line + 6, nullptr, 8);
    forUpdate = (flags & O_ACCMODE) != O_RDONLY;
    sawFlags = true;
    break;
  }
  std::fclose(f);
  if (!sawFlags) return false;
  struct stat st;
  if (::stat((procDir + "/fd/" + fd).c_str(), &st) != 0) return false;
  return forUpdate && identityOf(st) == held;
}

std::string commandOf(int procFd, const std::string& pid) {
  std::string command;
  const int commFd = ::openat(procFd, (pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (commFd >= 0) {
    char buf[64];
    const ssize_t n = ::read(commFd, buf, sizeof buf - 1);
    ::close(commFd);
    if (n > 0) command.assign(buf, static_cast<size_t>(n));
    const size_t line = command.find('\n');
    if (line != std::string::npos) command.erase(line);
  }
  return command;
}

#ifdef __linux__
int gWatch = -1;
std::map<int, std::string> gWatched;  // watch descriptor -> folder
#endif

}  // namespace

DiskInterface& disk() { return *gDisk; }
void setDisk(DiskInterface* replacement) { gDisk = replacement ? replacement : &gSystemDisk; }
DiskInterface& systemDisk() { return gSystemDisk; }

bool hostPathsHaveDrives() { return false; }
bool hostNamesAreCp437() { return false; }

const char* environmentValue(const char* name) { return std::getenv(name); }

// POSIX arguments are the bytes the shell gave.
void useHostArguments(int*, char***) {}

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
// A POSIX system's text is UTF-8 wherever it goes.
void setStandardOutputExact(bool) {}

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
  startRights();
  gSystemDisk.forgetFolders();
  gSystemDisk.ceiling_ = Floor();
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

LockResult lockFolder(const std::string& hostFolder) {
  // The descriptor stays open to the end of the process: closing it would
  // drop the lock.
  becomeOwnSelf();
  int fd = ::open(orDot(hostFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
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

bool findFileHolders(const std::vector<FileIdentity>& files, std::vector<FileHolder>* holders) {
  holders->assign(files.size(), FileHolder());
  std::map<FileIdentity, std::vector<size_t>> wanted;
  for (size_t i = 0; i < files.size(); ++i)
    if (files[i].valid) wanted[files[i]].push_back(i);
  becomeOwnSelf();
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const int procFd = ::dirfd(proc);
  const long self = static_cast<long>(::getpid());
  bool sawAny = false;
  struct Held {
    std::string fd;
    FileIdentity file;
    const std::vector<size_t>* slots;
  };
  std::vector<Held> held;
  while (struct dirent* e = ::readdir(proc)) {
    char* endp = nullptr;
    long pid = std::strtol(e->d_name, &endp, 10);
    if (pid <= 0 || *endp != '\0') continue;
    sawAny = true;
    if (pid == self || wanted.empty()) continue;
    const std::string base = e->d_name;
    const int fdFolder = ::openat(procFd, (base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdFolder < 0) continue;  // gone, or hidden from this user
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
      auto w = wanted.find(identityOf(st));
      if (w != wanted.end()) held.push_back(Held{f->d_name, w->first, &w->second});
    }
    ::closedir(fds);
    if (held.empty()) continue;
    const std::string procDir = "/proc/" + base;
    if (isExiting(procDir)) continue;
    std::string ownName;
    const bool ours = runsOwnProgram(procDir, &ownName);
    std::string command;
    bool named = false;
    for (const auto& h : held) {
      // One of this project's programs reading a file (a dry run) is no
      // holder; one holding it for update is.
      if (ours && !heldForUpdate(procDir, h.fd.c_str(), h.file)) continue;
      if (!named) {
        command = ownName.empty() ? commandOf(procFd, base) : ownName;
        named = true;
      }
      for (size_t i : *h.slots) {
        FileHolder& slot = (*holders)[i];
        if (slot.pid == 0 || pid < slot.pid) slot = FileHolder{static_cast<int>(pid), command};
      }
    }
  }
  ::closedir(proc);
  return sawAny;
}

bool watchFolders(const std::vector<std::string>& hostFolders) {
#ifdef __linux__
  becomeOwnSelf();
  if (gWatch < 0) gWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (gWatch < 0) return false;
  // Every folder that takes a watch is watched.
  bool any = hostFolders.empty();
  for (const std::string& folder : hostFolders) {
    int wd = ::inotify_add_watch(gWatch, orDot(folder).c_str(), IN_OPEN | IN_ONLYDIR);
    if (wd < 0) continue;
    gWatched[wd] = folder;
    any = true;
  }
  return any;
#else
  (void)hostFolders;
  return false;
#endif
}

void takeOpenedNames(std::vector<std::string>* paths, bool* all) {
  paths->clear();
  *all = false;
#ifdef __linux__
  if (gWatch < 0) return;
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(gWatch, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const struct inotify_event* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      if (ev->mask & IN_Q_OVERFLOW) *all = true;
      if (ev->len > 0) {
        auto w = gWatched.find(ev->wd);
        if (w != gWatched.end()) {
          std::string folder = w->second;
          if (!folder.empty() && folder.back() != '/') folder += '/';
          paths->push_back(folder + std::string(ev->name, ::strnlen(ev->name, ev->len)));
        }
      }
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
#endif
}

std::string userStateFolder() {
  std::string home;
  if (::geteuid() != 0) {
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/') {
      std::string s = xdg;
      if (s.back() != '/') s += '/';
      return s;
    }
    const char* h = std::getenv("HOME");
    if (h && h[0] == '/') home = h;
  }
  if (home.empty()) {
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  if (home.empty()) return std::string();
  if (home.back() != '/') home += '/';
  return home + ".local/state/";
}

bool makePrivateFolder(const std::string& hostFolder) {
  becomeOwnSelf();
  std::string path;
  for (const std::string& part : splitComponents(hostFolder)) {
    path += "/" + part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  if (::stat(orDot(hostFolder).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

std::string currentDateTime() {
  std::time_t t = std::time(nullptr);
  struct tm local;
  char buf[32] = "0000-00-00 00:00:00";
  if (::localtime_r(&t, &local)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

void exitProcess(int status) { std::_Exit(status); }
