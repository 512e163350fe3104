// The operating system, as both programs see it: the disk (behind the narrow
// DiskInterface, so tests can swap it for one that fails on demand), standard
// output, the environment and the process exit.  Everything that differs
// between systems lives in the one file that implements this header
// (platform_posix.cc); a port to another system replaces that file.
#ifndef COMMON_PLATFORM_H
#define COMMON_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a directory entry is.
enum class EntryKind { kMissing, kRegular, kDirectory, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kMissing;
  int64_t size = 0;
};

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
  // Never blocks and never opens anything but a regular file.  -1 on failure.
  virtual int open(const std::string& path, bool forUpdate) = 0;
  // Creates a missing file, empty, and opens it for reading and writing.
  // Fails (-1) when something already exists at path.
  virtual int create(const std::string& path) = 0;
  // Reads up to size bytes at offset.  Returns the count read (0 at the
  // end of the file) or -1 on an error.
  virtual long read(int handle, int64_t offset, void* buf, size_t size) = 0;
  // Writes size bytes at offset.  Returns the count written or -1.
  virtual long write(int handle, int64_t offset, const void* buf, size_t size) = 0;
  // Releases the handle; false when the file's bytes may not all have
  // reached the disk.
  virtual bool close(int handle) = 0;
  // Whether a new file could be created in dir (used by the dry run).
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

// Writes bytes to standard output, all of them, retrying short writes.
void writeStandardOutput(const char* bytes, size_t count);

// Whether standard output is a terminal.
bool standardOutputIsTerminal();

// Prepares the process for a run: a console that goes away (a pipe whose
// reader has ended) must not end the run half way, so writing to it is
// never fatal.
void startProcess();

// Ends the process at once with the given status.
[[noreturn]] void exitProcess(int status);

#endif  // COMMON_PLATFORM_H
