// The undo journal: what a real run changes, written ahead of every change,
// so that bbs-undo can put the files back exactly as they were.
//
// The journal is a sequence of entries.  Every entry has the same frame
// (numbers little-endian):
//
//   offset 0   kind, one byte: 'H' header, 'F' file, 'R' range,
//              'C' created file, 'E' end of the run
//   offset 1   body length n, 32 bits
//   offset 5   CRC-32 of bytes 0 to 4 (the frame's own check)
//   offset 9   the body, n bytes
//   offset 9+n CRC-32 of bytes 0 to 8+n
//
// The frame check tells a journal cut short inside its last entry (too few
// bytes left for the entry the frame announces, or for a frame at all) from
// a damaged one (a frame or an entry whose check is wrong).  A tail of zero
// bytes counts as cut short: it is what a file system leaves where bytes
// that were never synced would have gone.
//
// Bodies.  A text is a 32-bit length and that many bytes, any bytes.
//   H  the 8 bytes "CVUNDO01"; texts: program, version, date and time,
//      the run's current folder, the host path of STATUS.DAT; a 32-bit
//      count of command-line words, then each word as a text.
//      Always the first entry, and only there.
//   F  a 32-bit file id, then the file's host path (the rest of the body).
//      Names a data file once; ranges refer to it by its id.
//   R  a 32-bit file id, a 64-bit offset, then L old bytes and L new
//      bytes (L is half the rest of the body).
//   C  the host path of a file the run is about to create (the rest).
//   E  how the run ended: "completed", "fatal" or "interrupted".
// Host paths are kept as the run used them; a relative one is relative to
// the run's current folder in the header.
//
// The entries of one window (its file entry when the file is new to the
// journal, then its ranges) go to the journal in one write and are synced
// before the window reaches its data file.
#ifndef COMMON_UNDO_JOURNAL_H
#define COMMON_UNDO_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Outcome of opening the journal named by BBS_UNDO.
enum class JournalOpen { kOpened, kExists, kFailed };

// Creates FILE (host path as given, relative to the current folder)
// exclusively and writes its header: program ("Quorel"/"Halvorne"),
// version "1.10", the command line words, the host path of STATUS.DAT,
// the date and time.  The header is synced, and the folder too.  A header
// that cannot be written leaves no file behind.  dryRun: creates nothing,
// answers kExists when FILE exists and kFailed when its folder would not
// let it be created, else kOpened without a journal being active.
JournalOpen openUndoJournal(const std::string& pathAsGiven, const char* program,
                            const std::vector<std::string>& words, const std::string& statusHostPath,
                            bool dryRun);
// Whether a journal is open and takes entries.
bool journalActive();
// FILE as given to openUndoJournal (also after the journal is closed).
const std::string& journalPathAsGiven();

struct JournalRange {
  int64_t offset;
  const uint8_t* oldBytes;
  const uint8_t* newBytes;
  size_t length;
};
// The ranges of one window of one data file, written together as one
// write and synced, before the caller writes the data file.  False when
// the write or sync failed (the caller then writes nothing of the window);
// the journal then takes no more entries.  True, doing nothing, when no
// journal is active.
bool journalRanges(const std::string& hostPath, const JournalRange* ranges, size_t count);
// A file the run is about to create (written and synced before the
// create).  False on failure, true when no journal is active.
bool journalCreated(const std::string& hostPath);
// The closing entry: "completed", "fatal" or "interrupted".  Synced, the
// journal closed.  Safe to call when no journal is active, and at most
// once has effect.  After a failed write no closing entry is added.
// False when the journal could not take the closing entry (or an earlier
// write had failed); true when it did or no journal was active.
bool journalClose(const char* outcome);
// Ranges and created files recorded so far.
long long journalChangeCount();

// ---- Reading a journal (bbs-undo) ----

struct JournalHeader {
  std::string program;
  std::string version;
  std::string dateTime;
  std::string currentFolder;
  std::string statusPath;
  std::vector<std::string> words;
};

struct JournalChange {
  enum Kind { kRange, kCreated } kind = kRange;
  size_t file = 0;  // index into JournalContents::files (kRange)
  int64_t offset = 0;
  std::vector<uint8_t> oldBytes, newBytes;
  std::string createdPath;  // kCreated: the host path as recorded
};

struct JournalContents {
  bool hasHeader = false;
  JournalHeader header;
  std::vector<std::string> files;       // host paths as recorded, by first mention
  std::vector<JournalChange> changes;   // in the order of the run
  std::string outcome;                  // from the closing entry; empty without one
  bool incompleteTail = false;          // the last entry was cut short
  bool damaged = false;
  int64_t damagedAt = 0;                // byte offset of the damaged entry
};

// Reads a whole journal image.  Stops at the first damaged entry (damaged,
// damagedAt set); a last entry cut short sets incompleteTail, and what
// came before it is kept.
JournalContents parseUndoJournal(const uint8_t* bytes, size_t size);

// The entry framing, for tests that build journals by hand.
std::vector<uint8_t> journalEntry(char kind, const std::vector<uint8_t>& body);

#endif  // COMMON_UNDO_JOURNAL_H
