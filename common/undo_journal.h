// The undo journal: what a real run changes, written ahead of every change,
// so that bbs-undo can put the files back exactly as they were.
//
// Layout.  The journal is a sequence of entries, each with the same frame
// (numbers little-endian):
//
//   offset 0   kind, one byte (JournalKind below)
//   offset 1   body length n, 32 bits
//   offset 5   CRC-32 of bytes 0 to 4 (the frame's own check)
//   offset 9   the body, n bytes
//   offset 9+n CRC-32 of bytes 0 to 8+n
//
// Entries come in groups: every write to the journal is one group, its
// entries followed by a group end ('G') whose body is the number of
// entries before it in the group, the group's length in bytes up to the
// 'G', and the CRC-32 of those bytes.  A group counts only when it is
// whole.  The groups, in order:
//   H G        the header, always first: "CVUNDO02", then texts (a 32-bit
//              length and that many bytes): program, version, date and
//              time, the run's current folder, the host path of
//              STATUS.DAT; a byte 1 and the text of BBS (or a byte 0 when
//              BBS was unset); a 32-bit count of drive mappings, each a
//              letter byte and the text of BBS_DRIVE_X; a 32-bit count of
//              command-line words, then each word as a text.
//   [F] R.. G  one window of one data file: F (a 32-bit file id, then the
//              file's host path) when the file is new to the journal, then
//              each range R (the file id, a 64-bit offset, then L old bytes
//              and L new bytes).  Synced before any of its bytes reach the
//              data file.
//   U G        ranges of the window before it that were never written (a
//              check found another program's bytes): the file id, a
//              32-bit count, then each range as a 64-bit offset and a
//              32-bit length.  bbs-undo passes them over.
//   C G        the host path of a file the run is about to create.
//   E G        how the run ended: "completed", "fatal" or "interrupted".
// Every host path is absolute, with no "." or ".." component and every
// link in its folders worked out.
//
// Reading, and why a cut-short journal is safe to undo.  A window's group
// is synced before its data is written, so a window whose group did not
// reach the disk whole never had its data written.  At the first group
// that is not whole, the journal counts as cut short (its groups before it
// are undone, with the note that the last entry never reached a file)
// when no whole group begins anywhere after it, whatever the bytes there:
// zeros, a partial frame, entries of the broken group that landed while
// its head did not.  A power cut leaves exactly that: the last, unsynced
// write in part or not at all.  When a whole group does follow the broken
// one, the journal was changed or damaged and is refused.  A journal
// whose header never reached the disk whole (empty, or zeros no longer
// than a header may be) belongs to a run that changed nothing; anything
// else without a valid header is damaged at byte 0.
//
// A journal of the first layout ("CVUNDO01": the same entries, no groups,
// relative host paths taken from the header's current folder) is read as
// before: entries to the end, a tail of zeros or a last entry too short
// for its frame counts as cut short.
#ifndef COMMON_UNDO_JOURNAL_H
#define COMMON_UNDO_JOURNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/dos_path.h"
#include "common/platform.h"

// The kinds of entries.
enum JournalKind : uint8_t {
  kJournalHeader = 'H',
  kJournalFile = 'F',
  kJournalRange = 'R',
  kJournalUnwritten = 'U',
  kJournalCreated = 'C',
  kJournalEnd = 'E',
  kJournalGroupEnd = 'G',
};
const char kJournalMagic[] = "CVUNDO02";
const char kJournalMagicFirst[] = "CVUNDO01";
const size_t kJournalMagicSize = 8;
const size_t kJournalFrameSize = 9;   // kind, body length, frame check
const size_t kJournalCheckSize = 4;   // the entry's check after the body
const size_t kJournalGroupEndBody = 12;
// No entry body is larger: a range holds at most one window twice.
const size_t kJournalMaxBody = 1 << 20;
// No header group is larger (texts longer than that are not written).
const size_t kJournalMaxHeader = 64 * 1024;

// What the header records of a run.
struct JournalHeader {
  std::string magic;  // kJournalMagic or kJournalMagicFirst
  std::string program;
  std::string version;
  std::string dateTime;
  std::string currentFolder;
  std::string statusPath;
  PathSettings settings;  // BBS and the drive mappings as the run had them
  std::vector<std::string> words;
};

// ---- Writing (the repair programs) ----

struct JournalRange {
  int64_t offset;
  const uint8_t* oldBytes;
  const uint8_t* newBytes;
  size_t length;
};

// Outcome of opening the journal.
enum class JournalOpen { kOpened, kExists, kFailed };

// The one journal of a run.
struct JournalWriter {
  bool active = false;   // open (or to be made at the first change) and taking entries
  bool deferred = false; // made at the first change
  bool numbered = false; // the name is free to take: "-2", "-3" ... before ".undo" when taken
  bool broken = false;   // a write or sync failed: no more entries
  int handle = -1;
  int64_t end = 0;       // where the next group goes
  std::string pathAsGiven;
  std::vector<uint8_t> headerGroup;  // kept until the journal is made
  FileIdentity identity;
  std::vector<std::pair<std::string, uint32_t>> fileIds;
  long long changes = 0;
};

// The header group of a run.
std::vector<uint8_t> journalHeaderGroup(const JournalHeader& header);
// Creates the journal at path (mode 0600, exclusively, a link there never
// followed) and writes and syncs its header group, and its folder.  A
// header that cannot be written leaves no file behind.  deferred: nothing
// is made now; the journal is made at its first entry, under the first
// free name of path, path-2, path-3 ... (before ".undo"), and a failure
// then is a failed entry.
JournalOpen openUndoJournal(JournalWriter& j, const std::string& path, const JournalHeader& header,
                            bool deferred);
// Whether the journal could be made at path (a dry run): kExists when
// something is there, kFailed when its folder takes no new file.
JournalOpen checkUndoJournal(const std::string& path);
// The ranges of one window of one data file (host path absolute), one
// group, written and synced before the caller writes the data file.
// False when the write or sync failed (the caller then writes nothing of
// the window); the journal then takes no more entries.  True, doing
// nothing, when no journal is active.
bool journalWindow(JournalWriter& j, const std::string& hostPath, const JournalRange* ranges, size_t count);
// The ranges of the window just journaled that were not written.
bool journalUnwritten(JournalWriter& j, const std::string& hostPath, const JournalRange* ranges, size_t count);
// A file the run is about to create (written and synced before the
// create).  False on failure, true when no journal is active.
bool journalCreated(JournalWriter& j, const std::string& hostPath);
// Whether the journal's path still names the journal (same file, still
// linked).  True when none is open.
bool journalStillThere(JournalWriter& j);
// The closing entry: "completed", "fatal" or "interrupted".  Synced, the
// journal closed.  Safe to call when no journal is active, and at most
// once has effect.  False when the journal could not take the closing
// entry (or an earlier write had failed); true when it did or no journal
// was open.
bool journalClose(JournalWriter& j, const char* outcome);

// ---- Reading (bbs-undo) ----

struct JournalChange {
  enum Kind { kRange, kCreated } kind = kRange;
  size_t file = 0;  // index into JournalContents::files (kRange)
  int64_t offset = 0;
  std::vector<uint8_t> oldBytes, newBytes;
  std::string createdPath;  // kCreated: the host path as recorded
  bool unwritten = false;   // a range the run never wrote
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
  bool ownAlone = true;                 // the file is this user's, and no one else may write it
};

// Reads the journal at path, a piece at a time (memory grows with the
// changes it holds, not with the file).  False when it cannot be opened
// or read, or its changes do not fit in memory.
bool readUndoJournal(const std::string& path, JournalContents* contents);
// The same, from bytes in memory (tests, fuzzing).
JournalContents parseUndoJournal(const uint8_t* bytes, size_t size);

// The entry framing, for tests that build journals by hand.
std::vector<uint8_t> journalEntry(char kind, const std::vector<uint8_t>& body);
// A whole group of the given entries (each already framed).
std::vector<uint8_t> journalGroup(const std::vector<std::vector<uint8_t>>& entries);

#endif  // COMMON_UNDO_JOURNAL_H
