// RecordFile: one host data file, read and rewritten as fixed-size records
// at absolute byte positions.
//
// Bytes pass unchanged.  A file is opened once and closed once.  Reads are
// served from a 64 KiB window of the file, and written records are held in
// that window until it moves, the file is closed or the run ends.  No read
// ever returns bytes that an earlier write replaced.
//
// A window's changes reach the file only after a check: the range to be
// written is read again, and it is written only if the file still holds,
// over every byte of it, what this run read there, still reaches its end,
// and the path still names the same file.  Only the changed bytes (or
// ranges whose every byte was just checked) are written; the undo journal,
// when there is one, receives them first.  A file the run wrote is synced
// before it is released, a file it created together with its folder.  No
// operation changes a file's length; the one file ever created is a
// missing file opened with openForUpdate, which stays behind empty.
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
//   journalFailed     the undo journal could not be written;
//   inUse             (open) another program holds the file for writing.
#ifndef COMMON_RECORD_FILE_H
#define COMMON_RECORD_FILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/platform.h"
#include "common/undo_journal.h"

// Bytes of a record file's window.  Growing leaves the new bytes unset
// (and, past what the buffer ever held, the old ones too: callers fill it
// after growing it); released memory is kept for the next file.
struct WindowBuffer {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  size_t room = 0;
  WindowBuffer() = default;
  WindowBuffer(const WindowBuffer&) = delete;
  WindowBuffer& operator=(const WindowBuffer&) = delete;
  ~WindowBuffer() { release(); }
  uint8_t* data() { return bytes; }
  const uint8_t* data() const { return bytes; }
  size_t size() const { return length; }
  void resize(size_t n);
  void release();
};

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens an existing regular file for reading only, at position 0.  The
  // first hostPrefix bytes of dosPath are a host folder used as it stands.
  void openForReading(const std::string& dosPath, size_t hostPrefix = 0);
  // Opens a file for reading and writing at position 0, creating it empty
  // when it does not exist.
  void openForUpdate(const std::string& dosPath);
  // Sets the position; refused (failed) when the open failed.
  void seekTo(int64_t position);
  // Zero-fills buffer, then reads up to size bytes at the position.
  void readRecord(void* buffer, size_t size);
  // Writes size bytes at the position, unless failed or broken is set.
  void writeRecord(const void* buffer, size_t size);
  // Puts pending bytes into the file, syncs a written file and releases it.
  void close();

  bool atEnd() const { return atEnd_; }
  bool failed() const { return failed_; }
  bool broken() const { return broken_; }
  bool lostWrite() const { return lostWrite_; }
  bool readError() const { return readError_; }
  bool changedElsewhere() const { return changedElsewhere_; }
  bool journalFailed() const { return journalFailed_; }
  bool inUse() const { return inUse_; }
  // Any of the troubles that end a run.
  bool troubled() const { return lostWrite_ || readError_ || changedElsewhere_ || journalFailed_; }

  // The path as the caller built it, and the host path it was found at.
  const std::string& dosPath() const { return dosPath_; }
  size_t hostPrefix() const { return hostPrefix_; }
  const std::string& hostPath() const { return hostPath_; }
  FileIdentity identity() const { return identity_; }

  // Puts the pending bytes of every open record file into its file and
  // syncs every file written.  Returns the files that got into trouble
  // doing so (empty when all went well); files already in trouble are
  // synced but not written again, and not returned.
  static std::vector<const RecordFile*> flushAll();
  // In a dry run nothing reaches any file: written bytes stay in memory,
  // a missing file opened for update is not created but read as empty,
  // and nothing is synced.
  static void setDryRun(bool dryRun);
  // Dry run: whether a real run would have written a byte or created a
  // file.
  static bool wouldChange();
  // Called after every successful open of a file the run did not create
  // (the look for other holders).
  static void setOpenCheck(void (*check)(const RecordFile& file));
  // Every file opened so far in this process, for checks made later.
  struct Opened {
    std::string dosPath;
    FileIdentity identity;
  };
  static const std::vector<Opened>& openedFiles();

 private:
  void openWith(const std::string& dosPath, size_t hostPrefix, bool forUpdate);
  bool flushWindow();
  bool checkRange(size_t firstRange, size_t lastRange);
  void saveOrigin(size_t begin, size_t end);
  void trouble(bool* which);
  void noteLostWrite();
  void fillWindow(size_t want, size_t need);
  void holdRange(int64_t at, const uint8_t* bytes, size_t length);
  void applyHeld();
  void markChanged(size_t begin, size_t end);
  bool syncWritten();
  void link();
  void unlink();

  int handle_ = -1;
  bool open_ = false;
  bool forUpdate_ = false;
  bool atEnd_ = false;
  bool failed_ = false;
  bool broken_ = false;
  bool lostWrite_ = false;
  bool readError_ = false;
  bool changedElsewhere_ = false;
  bool journalFailed_ = false;
  bool inUse_ = false;
  bool phantom_ = false;  // dry run: a missing file read as empty
  bool wrote_ = false;    // some byte went into the file
  bool created_ = false;  // the run created the file
  bool synced_ = false;   // written bytes are durable
  int64_t position_ = 0;
  std::string dosPath_;
  size_t hostPrefix_ = 0;
  std::string hostPath_;
  std::string hostDirectory_;
  FileIdentity identity_;

  // The window: bytes [windowStart_, windowStart_ + window_.size()) of the
  // file as this process sees it.  The ranges in dirty_ (offsets in the
  // window, in order, none touching another) differ from the file and are
  // not yet in it; inside them origin_ holds the bytes as this run read
  // them (elsewhere origin_ means nothing: the window holds them).
  WindowBuffer window_;
  WindowBuffer origin_;
  WindowBuffer check_;
  int64_t windowStart_ = 0;
  std::vector<std::pair<size_t, size_t>> dirty_;
  // The writes of a flush, as first and last index into dirty_.
  std::vector<std::pair<size_t, size_t>> writes_;
  std::vector<JournalRange> journalRanges_;
  // Dry run: the written bytes that never reach the file, as ranges by
  // position, none overlapping or touching another.
  std::map<int64_t, std::vector<uint8_t>> held_;

  RecordFile* next_ = nullptr;
  RecordFile* prev_ = nullptr;
};

#endif  // COMMON_RECORD_FILE_H
