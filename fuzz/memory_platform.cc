/*
 * Answers the programs' platform calls from process memory. Paths are brought to one spelling
 * before they serve as keys into files and directories, and an open file is an index into handles,
 * which leads back to its path. Ending the process becomes a thrown memfs::Exit, so the caller has
 * to catch it. All of this state is global and lasts from run to run until reset, after which
 * addFile can fill the tree again.
 */
#include "fuzz/memory_platform.h"

#include "common/platform.h"

#include <functional>

namespace memfs {

std::map<std::string, Bytes> files;
std::set<std::string> directories;
std::map<std::string, std::string> environment;
std::string output;

namespace {

// "/a//b/" -> "/a/b"
std::string normal(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  // The slash goes in front before trailing ones are cut, so "" becomes "/" and "bbs/" becomes
  // "/bbs"; a relative path thus starts at the root, as currentDirectory says.
  if (out.empty() || out[0] != '/') out = "/" + out;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

struct Open {
  std::string path;
  bool forUpdate;
};
// A handle is an index here. Closing leaves the entry in place, so later handles keep their
// numbers and the table grows until reset.
std::vector<Open> handles;

class MemoryDisk : public DiskInterface {
 public:
  EntryInfo stat(const std::string& path) override {
    std::string p = normal(path);
    EntryInfo info;
    auto f = files.find(p);
    if (f != files.end()) {
      info.kind = EntryKind::kRegular;
      info.size = static_cast<int64_t>(f->second.size());
      info.writable = true;
      info.identity.valid = true;
      // Hashed from the path just as identity does for a handle, so a file's stat and its open
      // handle agree.
      info.identity.inode = std::hash<std::string>()(p);
    } else if (directories.count(p)) {
      info.kind = EntryKind::kDirectory;
    }
    return info;
  }
  bool readDir(const std::string& dir, std::vector<std::string>* names) override {
    std::string d = normal(dir);
    if (!directories.count(d)) return false;
    std::string prefix = d == "/" ? "/" : d + "/";
    auto child = [&](const std::string& p) {
      // Keeps direct children only: under "/bbs/", "/bbs/data" passes, while "/bbs/data/USER.LST"
      // has a further slash and is left out.
      if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
          p.find('/', prefix.size()) == std::string::npos)
        names->push_back(p.substr(prefix.size()));
    };
    for (const auto& f : files) child(f.first);
    for (const auto& s : directories) child(s);
    return true;
  }
  int open(const std::string& path, bool forUpdate) override {
    std::string p = normal(path);
    if (!files.count(p)) return -1;
    handles.push_back({p, forUpdate});
    return static_cast<int>(handles.size() - 1);
  }
  bool mayOpenForUpdate(const std::string& path) override { return files.count(normal(path)) > 0; }
  int create(const std::string& path) override {
    std::string p = normal(path);
    if (files.count(p) || directories.count(p)) return -1;
    // For "/x" this is empty, which the next test takes as the root.
    std::string parent = p.substr(0, p.rfind('/'));
    if (!directories.count(parent.empty() ? "/" : parent)) return -1;
    // Naming the key is enough to make the empty file.
    files[p];
    handles.push_back({p, true});
    return static_cast<int>(handles.size() - 1);
  }
  long read(int h, int64_t offset, void* buf, size_t size) override {
    const Bytes& b = files[handles.at(static_cast<size_t>(h)).path];
    if (offset < 0) return -1;
    if (static_cast<uint64_t>(offset) >= b.size()) return 0;
    // A read is cut at the end of the file: 4 bytes at offset 8 of a 10-byte file return 2.
    size_t n = std::min(size, b.size() - static_cast<size_t>(offset));
    std::copy(b.begin() + offset, b.begin() + offset + static_cast<long>(n), static_cast<uint8_t*>(buf));
    return static_cast<long>(n);
  }
  long write(int h, int64_t offset, const void* buf, size_t size) override {
    const Open& o = handles.at(static_cast<size_t>(h));
    if (!o.forUpdate || offset < 0) return -1;
    Bytes& b = files[o.path];
    // Writing beyond the end fills the gap with zeros: 4 bytes at offset 12 of a 10-byte file make
    // it 16 long, with bytes 10 and 11 zero.
    if (b.size() < static_cast<size_t>(offset) + size) b.resize(static_cast<size_t>(offset) + size);
    const uint8_t* in = static_cast<const uint8_t*>(buf);
    std::copy(in, in + size, b.begin() + offset);
    return static_cast<long>(size);
  }
  bool sync(int) override { return true; }
  bool syncDirectory(const std::string&) override { return true; }
  FileIdentity identity(int h) override {
    FileIdentity id;
    id.valid = true;
    id.inode = std::hash<std::string>()(handles.at(static_cast<size_t>(h)).path);
    return id;
  }
  // Falls to 0 once the path is removed, even though the handle still exists.
  int64_t linkCount(int h) override { return files.count(handles.at(static_cast<size_t>(h)).path) ? 1 : 0; }
  std::string canonicalFolder(const std::string& dir) override {
    std::string d = normal(dir);
    if (!directories.count(d)) return std::string();
    // Folders are stored without a trailing slash but returned with one, so a file name can be
    // appended directly; an unknown folder gives an empty string.
    return d == "/" ? d : d + "/";
  }
  DiskFailure lastFailure() override { return DiskFailure(); }
  void limitRightsTo(const std::string&) override {}
  bool ownAlone(int) override { return true; }
  void useOwnRights(bool) override {}
  bool close(int) override { return true; }
  bool remove(const std::string& path) override { return files.erase(normal(path)) > 0; }
  bool canCreateIn(const std::string& dir) override { return directories.count(normal(dir)) > 0; }
  std::string currentDirectory() override { return "/"; }
};

MemoryDisk gDisk;

}  // namespace

void reset() {
  handles.clear();
  handles.shrink_to_fit();
  files.clear();
  directories.clear();
  // The root must be listed, since create looks its parent up here.
  directories.insert("/");
  environment.clear();
  output.clear();
}

void addFile(const std::string& path, const Bytes& bytes) {
  std::string p = normal(path);
  files[p] = bytes;
  // Starts after the leading slash and adds the path up to each later one: "/bbs/data/USER.LST"
  // adds "/bbs" and then "/bbs/data".
  for (size_t i = p.find('/', 1); i != std::string::npos; i = p.find('/', i + 1)) directories.insert(p.substr(0, i));
}

}  // namespace memfs

namespace {
DiskInterface* gCurrent = nullptr;
}  // namespace
// A replacement set by setDisk is used until null is set, which brings the memory disk back;
// systemDisk ignores it.
DiskInterface& disk() { return gCurrent ? *gCurrent : memfs::gDisk; }
void setDisk(DiskInterface* replacement) { gCurrent = replacement; }
DiskInterface& systemDisk() { return memfs::gDisk; }

const char* environmentValue(const char* name) {
  auto it = memfs::environment.find(name);
  // The pointer leads into the table, so it holds only until that variable is changed or the table
  // is cleared.
  return it == memfs::environment.end() ? nullptr : it->second.c_str();
}

void useHostArguments(int*, char***) {}
void openStandardDescriptors() {}
void writeStandardOutput(const char* bytes, size_t count) { memfs::output.append(bytes, count); }
void writeStandardError(const char*, size_t) {}
void setStandardOutputExact(bool) {}
bool standardOutputIsTerminal() { return false; }
int standardOutputColumns() { return 0; }
bool standardOutputTakesSequences() { return false; }
void startProcess() {}
int pendingInterrupt() { return 0; }
void ignoreInterrupts() {}
void setInterruptWhileWaitingHook(void (*)()) {}
// Follows the shell's convention for a death by signal: signal 2 gives status 130.
void dieOfSignal(int signalNumber) { throw memfs::Exit{128 + signalNumber}; }
bool hostPathsHaveDrives() { return false; }
bool hostNamesAreCp437() { return false; }
LockResult lockFolder(const std::string&) { return LockResult::kLocked; }
bool findFileHolders(const std::vector<FileIdentity>& files, std::vector<FileHolder>* holders) {
  // The list still gets one default entry per file although the search reports failure.
  holders->assign(files.size(), FileHolder());
  return false;
}
bool watchFolders(const std::vector<std::string>&) { return false; }
void takeOpenedNames(std::vector<std::string>* paths, bool* all) {
  paths->clear();
  *all = false;
}
std::string userStateFolder() { return "/state/"; }
bool makePrivateFolder(const std::string&) { return false; }
std::string currentDateTime() { return "2026-01-01 00:00:00"; }
void exitProcess(int status) { throw memfs::Exit{status}; }
