// The operating system, as the programs see it: the disk (behind the narrow
// DiskInterface, so tests can swap it for one that fails on demand), the
// standard streams and the terminal, the environment, signals, the repair
// lock, the look for other processes holding a file, and the process exit.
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
};

struct EntryInfo {
  EntryKind kind = EntryKind::kMissing;
  int64_t size = 0;
  // Some permission bit grants write access (on a FAT mount, the DOS
  // read-only attribute clears them all).
  bool writable = false;
  FileIdentity identity;
};

// open() returns this when another program holds the file open for
// writing and the system refuses to share it (Windows).
const int kHandleInUse = -2;

// The disk.  Paths handed in are host paths (already mapped from the host
// system's DOS paths).  Handles are small non-negative integers.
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
  // Creates a missing file, empty, and opens it for reading and writing:
  // mode 0666 less the umask, and (when the process may set them) the
  // owner and group of its folder.  Fails (-1) when something already
  // exists at path.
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
};

// The disk every record file goes through.  Starts as the real one.
DiskInterface& disk();
// Replaces the disk (tests); nullptr restores the real one.
void setDisk(DiskInterface* replacement);
// The real disk of this system.
DiskInterface& systemDisk();

// The value of an environment variable, or nullptr when it is not set.
const char* environmentValue(const char* name);

// Opens each of the standard descriptors 0, 1 and 2 that is not open on
// the null device, so that no data file is ever opened as one of them.
// The first thing every program does.
void openStandardDescriptors();

// Writes bytes to standard output, all of them, retrying short writes.
void writeStandardOutput(const char* bytes, size_t count);
// Writes bytes to standard error, all of them.
void writeStandardError(const char* bytes, size_t count);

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

// The repair lock on a BBS, taken on its STATUS.DAT (host path) and held
// until the process ends; the kernel drops it when the process dies.
enum class LockResult { kLocked, kBusy, kUnsupported, kFailed };
LockResult takeRepairLock(const std::string& hostPath);

// Another process holding a file open.
struct FileHolder {
  int pid = 0;
  std::string command;
};
// Looks once at which files other processes hold open (on Linux the links
// in /proc/*/fd), leaving out this process and those running one of this
// project's programs.  False when the system offers no such look.
bool scanFileHolders();
// The lowest-numbered process of the last scan holding the file.
bool findFileHolder(const FileIdentity& file, FileHolder* holder);

// The local date and time, "YYYY-MM-DD HH:MM:SS".
std::string currentDateTime();

// Ends the process at once with the given status.
[[noreturn]] void exitProcess(int status);

#endif  // COMMON_PLATFORM_H
