// The operating system, as the programs see it: the disk (behind the narrow
// DiskInterface, so tests can swap it for one that fails on demand), the
// standard streams and the terminal, the environment, signals, the repair
// locks, the look for other processes holding a file and the watch for new
// ones, the user's state folder, the clock, and the process exit.
// Everything that differs between systems lives in the one file that
// implements this header (platform_posix.cc, platform_win32.cc); a port to
// another system replaces that file.
#ifndef COMMON_PLATFORM_H
#define COMMON_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a directory entry is.
enum class EntryKind { kMissing, kRegular, kDirectory, kOther };

// Which file a path or a handle names: device and inode (on Windows the
// volume serial number and the file index).
struct FileIdentity {
  bool valid = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity& o) const {
    return valid && o.valid && device == o.device && inode == o.inode;
  }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
  bool operator<(const FileIdentity& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
};

struct EntryInfo {
  EntryKind kind = EntryKind::kMissing;
  int64_t size = 0;
  // Some permission bit grants write access (on a FAT mount, the DOS
  // read-only attribute clears them all).
  bool writable = false;
  FileIdentity identity;
};

// Why the last disk call that failed could not be done, in the words a
// diagnostics line uses.  Empty when the call did not fail, or failed only
// because nothing is there.
struct DiskFailure {
  // The system's reason ("Permission denied"), "not a regular file" or
  // "read-only"; empty when none applies.
  std::string reason;
  // A run by root works on each folder with the rights of its owner: who
  // that was ("user bbs (uid 1000)", "uid 47000") and the folder, and the
  // account to name in the hint ("bbs", "'#47000'").  Empty otherwise.
  std::string asWhom;
  std::string ownerFolder;
  std::string hintUser;
  // A walk that would pass from a folder of one user into something of
  // another: "PATH leads from a folder of uid 1000 to a file of uid 0".
  std::string refusal;
  bool any() const { return !reason.empty() || !refusal.empty(); }
};

// open() returns this when another program holds the file open for
// writing and the system refuses to share it (Windows).
const int kHandleInUse = -2;

// The disk.  Paths handed in are host paths (already mapped from the host
// system's DOS paths).  Handles are small non-negative integers.
//
// Run by root on a POSIX system, every call works with the rights of the
// user who owns the folder holding the file it names (the folder's group
// as the group, that user's groups besides), folder by folder as the path
// is walked and links are followed; a walk that passes from a folder owned
// by a user other than root into a folder, link or file of another owner
// is refused.  useOwnRights(true) switches that off for the files that are
// the run's own (the undo journal and its folder).
class DiskInterface {
 public:
  virtual ~DiskInterface() = default;
  // What lies at path; symbolic links are followed.
  virtual EntryInfo stat(const std::string& path) = 0;
  // The names in a directory, "." and ".." left out.  False when it cannot
  // be read.
  virtual bool readDir(const std::string& dir, std::vector<std::string>* names) = 0;
  // Opens an existing regular file, for reading or for reading and writing.
  // Never blocks and never opens anything but a regular file; a file whose
  // permission bits grant no one write access is never opened for update.
  // -1 on failure, kHandleInUse when another program holds it (Windows).
  virtual int open(const std::string& path, bool forUpdate) = 0;
  // Whether open(path, true) would open the file, without opening it for
  // writing (the dry run's check, so that it never holds a file for
  // writing).
  virtual bool mayOpenForUpdate(const std::string& path) = 0;
  // Creates a missing file, empty, and opens it for reading and writing:
  // mode 0666 less the umask, owned by whoever owns its folder (run by
  // root: created with that owner's rights).  Fails (-1) when something
  // already exists at path.  With useOwnRights: mode 0600, the process's
  // own, and a link at path is never followed.
  virtual int create(const std::string& path) = 0;
  // Reads up to size bytes at offset.  Returns the count read (0 at the
  // end of the file) or -1 on an error.
  virtual long read(int handle, int64_t offset, void* buf, size_t size) = 0;
  // Writes size bytes at offset.  Returns the count written or -1.
  virtual long write(int handle, int64_t offset, const void* buf, size_t size) = 0;
  // Makes the file's written bytes durable.  A file system that answers
  // that it cannot sync counts as synced.  False on an error.
  virtual bool sync(int handle) = 0;
  // Makes a folder's entries durable (after a file was created in it).
  virtual bool syncDirectory(const std::string& dir) = 0;
  // Which file the handle names.
  virtual FileIdentity identity(int handle) = 0;
  // How many names the file behind the handle has (0 once removed).
  virtual int64_t linkCount(int handle) = 0;
  // Releases the handle; false when the file's bytes may not all have
  // reached the disk.
  virtual bool close(int handle) = 0;
  // Removes a regular file.
  virtual bool remove(const std::string& path) = 0;
  // Whether a new file could be created in dir: write access and a free
  // inode (used by the dry run).
  virtual bool canCreateIn(const std::string& dir) = 0;
  // The current working directory, absolute.
  virtual std::string currentDirectory() = 0;
  // The folder dir as an absolute path without "." or ".." and with every
  // link worked out, ending in a separator; empty when it cannot be found.
  virtual std::string canonicalFolder(const std::string& dir) = 0;
  // Why the last call that failed failed.
  virtual DiskFailure lastFailure() = 0;
  // From now on no more than the rights of the user who owns the file at
  // path (or, when root owns it, its folder's owner), when that user is not
  // root: a path that a user's file names is never followed with more
  // rights than that user has.  The first such user stays.
  virtual void limitRightsTo(const std::string& path) = 0;
  // Whether the file behind the handle belongs to this process's user and
  // no one else may write it.
  virtual bool ownAlone(int handle) = 0;
  // Own rights for the calls that follow (true) or the folders' owners'
  // (false, the start).
  virtual void useOwnRights(bool own) = 0;
};

// The real disk of this system.
DiskInterface& systemDisk();

// A disk that hands every call to another one (the real disk by default);
// tests derive from it and change the calls they need.
class ForwardingDisk : public DiskInterface {
 public:
  explicit ForwardingDisk(DiskInterface* inner = nullptr) : inner_(inner) {}
  EntryInfo stat(const std::string& p) override { return inner().stat(p); }
  bool readDir(const std::string& d, std::vector<std::string>* n) override { return inner().readDir(d, n); }
  int open(const std::string& p, bool u) override { return inner().open(p, u); }
  bool mayOpenForUpdate(const std::string& p) override { return inner().mayOpenForUpdate(p); }
  int create(const std::string& p) override { return inner().create(p); }
  long read(int h, int64_t o, void* b, size_t s) override { return inner().read(h, o, b, s); }
  long write(int h, int64_t o, const void* b, size_t s) override { return inner().write(h, o, b, s); }
  bool sync(int h) override { return inner().sync(h); }
  bool syncDirectory(const std::string& d) override { return inner().syncDirectory(d); }
  FileIdentity identity(int h) override { return inner().identity(h); }
  int64_t linkCount(int h) override { return inner().linkCount(h); }
  bool close(int h) override { return inner().close(h); }
  bool remove(const std::string& p) override { return inner().remove(p); }
  bool canCreateIn(const std::string& d) override { return inner().canCreateIn(d); }
  std::string currentDirectory() override { return inner().currentDirectory(); }
  std::string canonicalFolder(const std::string& d) override { return inner().canonicalFolder(d); }
  DiskFailure lastFailure() override { return inner().lastFailure(); }
  void limitRightsTo(const std::string& p) override { inner().limitRightsTo(p); }
  bool ownAlone(int h) override { return inner().ownAlone(h); }
  void useOwnRights(bool own) override { inner().useOwnRights(own); }

 protected:
  DiskInterface& inner() { return inner_ ? *inner_ : systemDisk(); }

 private:
  DiskInterface* inner_;
};

// The disk every record file goes through.  Starts as the real one.
DiskInterface& disk();
// Replaces the disk (tests, the dry run); nullptr restores the real one.
void setDisk(DiskInterface* replacement);

// Own rights while the object lives (the undo journal's files).
class OwnRights {
 public:
  OwnRights() { disk().useOwnRights(true); }
  ~OwnRights() { disk().useOwnRights(false); }
  OwnRights(const OwnRights&) = delete;
  OwnRights& operator=(const OwnRights&) = delete;
};

// Whether host paths on this system start with a drive letter or a share
// ("D:\dosbox", "\\server\share"), as on Windows.
bool hostPathsHaveDrives();
// Whether the names of host files are code page 437 bytes (Windows, whose
// API names are turned into them), rather than UTF-8.
bool hostNamesAreCp437();

// The value of an environment variable, or nullptr when it is not set.
const char* environmentValue(const char* name);

// The program's arguments as host text, in place of main's: on Windows
// the words of the wide command line as code page 437 bytes, as paths and
// environment values are (the C runtime gives them in the ANSI code
// page); elsewhere main's own.  Called first thing in main.
void useHostArguments(int* argc, char*** argv);

// Opens each of the standard descriptors 0, 1 and 2 that is not open on
// the null device, so that no data file is ever opened as one of them.
// The first thing every program does.
void openStandardDescriptors();

// Writes bytes to standard output, all of them, retrying short writes.
void writeStandardOutput(const char* bytes, size_t count);
// Writes bytes to standard error, all of them.
void writeStandardError(const char* bytes, size_t count);
// What the bytes handed to writeStandardOutput are: UTF-8 text (false,
// the start) or a stream to pass on exactly (true: the cp437 console).
// Standard error always carries UTF-8 text.  Where text is read in
// another code page (Windows: a pipe, a file, or a console not switched
// to UTF-8), both calls write it in that code page, a glyph the code page
// lacks as its nearest plain character; elsewhere this changes nothing.
void setStandardOutputExact(bool exact);

// Whether standard output is a terminal.
bool standardOutputIsTerminal();
// The terminal's width in columns as it reports it; 0 when it reports none.
int standardOutputColumns();
// Whether the terminal on standard output carries out ANSI sequences (on
// Windows this switches the console's virtual-terminal mode and UTF-8
// output on for the run; both are restored at the process's end).
bool standardOutputTakesSequences();

// Prepares the process for a run: a console that goes away (a pipe whose
// reader has ended) must not end the run half way, so writing to it is
// never fatal; SIGINT, SIGTERM and SIGHUP (on Windows: Ctrl-C and
// Ctrl-Break as SIGINT, a closed console as SIGHUP) are noted by a handler
// that does nothing else.
void startProcess();
// The signal number noted by the handler, or 0.
int pendingInterrupt();
// From now on the signals are ignored (after the closing line).
void ignoreInterrupts();
// Called when a console write is held up and a signal arrives meanwhile,
// so that the run can put its pending changes into the files first.
void setInterruptWhileWaitingHook(void (*hook)());
// Resets the signal's handler to the default and raises it again, so that
// a shell sees the process killed by that signal.
[[noreturn]] void dieOfSignal(int signalNumber);

// The repair lock on one host folder (the one holding STATUS.DAT, or one
// holding a data file), held until the process ends; the kernel drops it
// when the process dies.
enum class LockResult { kLocked, kBusy, kUnsupported, kFailed };
LockResult lockFolder(const std::string& hostFolder);

// Another process holding a file open.
struct FileHolder {
  int pid = 0;  // 0: none
  std::string command;
};
// Looks now at which other processes hold each of files open (on Linux
// the links in /proc/*/fd), one answer per file: the lowest-numbered such
// process, or pid 0.  A process running one of this project's programs
// (known by its executable, also under an emulator) that holds a file
// only for reading is no holder.  False when the system offers no look.
bool findFileHolders(const std::vector<FileIdentity>& files, std::vector<FileHolder>* holders);

// The watch for files opened while the run goes on (on Linux inotify open
// events on the folders).  False when the system offers none.
bool watchFolders(const std::vector<std::string>& hostFolders);
// The names (host folder as given to watchFolders, then the name) opened
// in the watched folders since the last call; all true when events were
// lost and every file must be looked at.
void takeOpenedNames(std::vector<std::string>* paths, bool* all);

// The folder for the user's own state (the undo journals): on POSIX
// $XDG_STATE_HOME when it is absolute, else ~/.local/state; run by root,
// root's home from the password database, whatever the environment says;
// on Windows %LOCALAPPDATA%.  Ends in a separator; empty when there is
// none.
std::string userStateFolder();
// Makes the folder (and those above it that are missing) for the running
// user alone (0700), and checks that it belongs to that user and that no
// one else may write it.  False when it cannot be made so.
bool makePrivateFolder(const std::string& hostFolder);

// The local date and time, "YYYY-MM-DD HH:MM:SS".
std::string currentDateTime();

// Ends the process at once with the given status.
[[noreturn]] void exitProcess(int status);

#endif  // COMMON_PLATFORM_H
