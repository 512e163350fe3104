// RecordFile: one host data file, read and rewritten as fixed-size records
// at absolute byte positions.
//
// Bytes pass unchanged.  A file is opened once and closed once.  Reads are
// served from a 64 KiB window of the file and written records are held in
// that window until it moves, the file is closed or the process ends
// through a fatal error; no read ever returns bytes that an earlier write
// replaced, and nothing is pending after close.  No operation changes a
// file's length; the one file ever created is a missing file opened with
// openForUpdate, which stays behind empty.
//
// The conditions, clear after a good open, only accumulate:
//   atEnd    a read found fewer bytes than it asked for;
//   failed   an operation was refused or fell short;
//   broken   the open failed;
//   lostWrite  written bytes could not be put into the file (a failed write
//            or close); it sets atEnd and failed too, so every record loop
//            stops, and the owner ends the run with "Could not write".
#ifndef COMMON_RECORD_FILE_H
#define COMMON_RECORD_FILE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens an existing regular file for reading only, at position 0.
  void openForReading(const std::string& dosPath);
  // Opens a file for reading and writing at position 0, creating it empty
  // (its name in capitals) when it does not exist.
  void openForUpdate(const std::string& dosPath);
  // Sets the position; refused (failed) when the open failed.
  void seekTo(int64_t position);
  // Zero-fills buffer, then reads up to size bytes at the position.
  void readRecord(void* buffer, size_t size);
  // Writes size bytes at the position, unless failed or broken is set.
  void writeRecord(const void* buffer, size_t size);
  // Puts pending bytes into the file and releases it.
  void close();

  bool atEnd() const { return atEnd_; }
  bool failed() const { return failed_; }
  bool broken() const { return broken_; }
  bool lostWrite() const { return lostWrite_; }

  // Puts the pending bytes of every open record file into its file.  The
  // fatal exit calls it so that no written record is left behind.
  static void flushAll();
  // In a dry run nothing reaches any file: written records stay in memory
  // and a missing file opened for update is not created but read as empty.
  static void setDryRun(bool dryRun);

 private:
  void openWith(const std::string& dosPath, bool forUpdate);
  bool flushWindow();
  void loseWrite();
  void applyHeld();
  void fillWindow(size_t want);
  void link();
  void unlink();

  int handle_ = -1;
  bool open_ = false;
  bool forUpdate_ = false;
  bool atEnd_ = false;
  bool failed_ = false;
  bool broken_ = false;
  bool lostWrite_ = false;
  bool phantom_ = false;  // dry run: a missing file read as empty
  int64_t position_ = 0;

  // The window: bytes [windowStart_, windowStart_ + window_.size()) of the
  // file as this process sees it; the ranges in dirty_ (offsets in the
  // window, in order) differ from the file and are not yet in it.
  std::vector<uint8_t> window_;
  int64_t windowStart_ = 0;
  std::vector<std::pair<size_t, size_t>> dirty_;
  // Dry run: the written bytes that never reach the file, by position.
  std::map<int64_t, uint8_t> held_;

  RecordFile* next_ = nullptr;
  RecordFile* prev_ = nullptr;
};

#endif  // COMMON_RECORD_FILE_H
