// RecordFile: one host data file, read and rewritten as fixed-size records
// at absolute byte positions.
//
// Bytes pass unchanged.  A file is opened once and closed once.  Reads are
// served from a 64 KiB window of the file, and written records are kept in
// that window until it moves, the file is closed or the run ends.  No read
// ever returns bytes that an earlier write replaced.
//
// A window's changes reach the file in this order: the observer is told of
// them all (the undo journal takes and syncs them); then, one write at a
// time, the observer is asked whether writing may go on, the range is read
// again and written only if the file still holds, over every byte of it,
// what this run read there, still reaches its end, and the path still
// names the same file.  Only the changed bytes (or ranges whose every byte
// was just checked) are written.  When a write cannot be made, nothing
// more of the window is written and the observer is told which ranges were
// not.  A file the run wrote is synced before it is released, a file it
// created together with its folder.  No operation changes a file's length;
// the one file ever created is a missing file opened with openForUpdate,
// which stays behind empty.
//
// The conditions, clear after a good open, only accumulate:
//   atEnd    a read found fewer bytes than it asked for;
//   failed   an operation was refused or fell short;
//   broken   the open failed;
// and the troubles that end a run (each sets atEnd and failed too, so
// every record loop stops; the owner reports them):
//   lostWrite         written bytes could not be put into the file or
//                     synced (also noted on a file already in another
//                     trouble);
//   readError         a read the walk needed failed (not the end);
//   changedElsewhere  another program changed the file meanwhile;
//   stopped           the observer refused the write (the journal could
//                     not take it, or another program opened a data file:
//                     the observer knows which);
//   inUse             (open) another program holds the file for writing.
#ifndef COMMON_RECORD_FILE_H
#define COMMON_RECORD_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/dos_path.h"
#include "common/platform.h"
#include "common/undo_journal.h"
#include "common/window_buffer.h"

class RecordFile;

// Told about a run's writes before they reach its files.
class WriteObserver {
 public:
  virtual ~WriteObserver() = default;
  // A file is open (not one the run created): false ends the run (the
  // observer says why).
  virtual bool opened(const RecordFile& file) = 0;
  // A missing file is about to be created; false: it is not.
  virtual bool beforeCreate(const RecordFile& file, const std::string& hostPath) = 0;
  // The changed ranges of one window, before any is written; false:
  // nothing of it is written.
  virtual bool beforeWindow(const RecordFile& file, const JournalRange* ranges, size_t count) = 0;
  // Before each write of a window: false stops the window there.
  virtual bool beforeWrite(const RecordFile& file) = 0;
  // Ranges of the window told before that were not written.
  virtual void notWritten(const RecordFile& file, const JournalRange* ranges, size_t count) = 0;
};

// What a run opened, and is open now.
struct FileSet {
  DosPaths* paths = nullptr;
  WriteObserver* observer = nullptr;
  RecordFile* open = nullptr;  // the open files, linked
  // Every file opened, for checks made later.
  struct Opened {
    std::string dosPath;
    FileIdentity identity;
  };
  std::vector<Opened> opened;
};

// Puts the pending bytes of every open record file into its file and
// syncs every file written.  Returns the files that got into trouble doing
// so (empty when all went well); files already in trouble are synced but
// not written again, and not returned.
std::vector<const RecordFile*> flushOpenFiles(FileSet& files);
// The files open now.
std::vector<const RecordFile*> openFiles(const FileSet& files);

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens an existing regular file for reading only, at position 0.  The
  // first hostPrefix bytes of dosPath are a host folder used as it stands.
  void openForReading(FileSet& files, const std::string& dosPath, size_t hostPrefix = 0);
  // Opens a file for reading and writing at position 0, creating it empty
  // when it does not exist.
  void openForUpdate(FileSet& files, const std::string& dosPath);
  // Sets the position; refused (failed) when the open failed.
  void seekTo(int64_t position);
  // Zero-fills buffer, then reads up to size bytes at the position.
  void readRecord(void* buffer, size_t size);
  // Writes size bytes at the position, unless failed or broken is set.
  // shown: how many changes the console has shown for this record (they
  // count as not written when the record never reaches the file).
  void writeRecord(const void* buffer, size_t size, int shown = 0);
  // Puts pending bytes into the file, syncs a written file and releases it.
  void close();

  bool atEnd() const { return atEnd_; }
  bool failed() const { return failed_; }
  bool broken() const { return broken_; }
  bool lostWrite() const { return lostWrite_; }
  bool readError() const { return readError_; }
  bool changedElsewhere() const { return changedElsewhere_; }
  bool stopped() const { return stopped_; }
  bool inUse() const { return inUse_; }
  // Any of the troubles that end a run.
  bool troubled() const { return lostWrite_ || readError_ || changedElsewhere_ || stopped_; }
  // Changes shown for this file that never reached it.
  int unwrittenShown() const { return unwrittenShown_; }
  // The run created the file.
  bool created() const { return created_; }

  // The path as the caller built it, and the host path it was found at.
  const std::string& dosPath() const { return dosPath_; }
  size_t hostPrefix() const { return hostPrefix_; }
  const std::string& hostPath() const { return hostPath_; }
  const std::string& hostDirectory() const { return hostDirectory_; }
  FileIdentity identity() const { return identity_; }
  // Why the open failed, as the disk said.
  const DiskFailure& openFailure() const { return openFailure_; }

 private:
  friend std::vector<const RecordFile*> flushOpenFiles(FileSet& files);
  friend std::vector<const RecordFile*> openFiles(const FileSet& files);
// The files open now.
std::vector<const RecordFile*> openFiles(const FileSet& files);
  void openWith(FileSet& files, const std::string& dosPath, size_t hostPrefix, bool forUpdate);
  bool flushWindow();
  int checkRange(size_t firstRange, size_t lastRange);
  void saveOrigin(size_t begin, size_t end);
  void trouble(bool* which);
  void noteLostWrite();
  void fillWindow(size_t want, size_t need);
  void markChanged(size_t begin, size_t end, int shown);
  bool syncWritten();
  void link();
  void unlink();

  FileSet* files_ = nullptr;
  int handle_ = -1;
  bool open_ = false;
  bool forUpdate_ = false;
  bool atEnd_ = false;
  bool failed_ = false;
  bool broken_ = false;
  bool lostWrite_ = false;
  bool readError_ = false;
  bool changedElsewhere_ = false;
  bool stopped_ = false;
  bool inUse_ = false;
  bool wrote_ = false;    // some byte went into the file
  bool created_ = false;  // the run created the file
  bool synced_ = false;   // written bytes are durable
  int unwrittenShown_ = 0;
  int64_t position_ = 0;
  std::string dosPath_;
  size_t hostPrefix_ = 0;
  std::string hostPath_;
  std::string hostDirectory_;
  FileIdentity identity_;
  DiskFailure openFailure_;

  // The window: bytes [windowStart_, windowStart_ + window_.size()) of the
  // file as this process sees it.  The ranges in dirty_ (offsets in the
  // window, in order, none touching another) differ from the file and are
  // not yet in it, each with the count of shown changes it carries; inside
  // them origin_ holds the bytes as this run read them (elsewhere origin_
  // means nothing: the window holds them).
  WindowBuffer window_;
  WindowBuffer origin_;
  WindowBuffer check_;
  int64_t windowStart_ = 0;
  struct Dirty {
    size_t begin, end;
    int shown;
  };
  std::vector<Dirty> dirty_;
  // The writes of a flush, as first and last index into dirty_.
  std::vector<std::pair<size_t, size_t>> writes_;
  std::vector<JournalRange> ranges_;

  RecordFile* next_ = nullptr;
  RecordFile* prev_ = nullptr;
};

#endif  // COMMON_RECORD_FILE_H
