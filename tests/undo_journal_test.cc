// The undo journal's writer and reader: what is written is read back, a
// journal cut anywhere reads as cut short, a byte changed anywhere reads as
// damage at its entry, and failures of the disk stop the journal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/platform.h"
#include "common/undo_journal.h"
#include "tests/fault_disk.h"
#include "tests/test_support.h"

namespace {

// Loads the whole file into memory before parsing, so a journal read from disk takes the same path
// as the cut, altered and hand-built images that the tests below pass straight to
// parseUndoJournal.
JournalContents parseFile(const std::string& path) {
  Bytes b = readBytes(path);
  return parseUndoJournal(b.data(), b.size());
}

// The byte offsets where the entries of a journal image start.
std::vector<size_t> entryStarts(const Bytes& b) {
  // Walks the framing without checking it, so the image must be well formed. An entry is 9 bytes
  // of front matter, the payload and 4 closing bytes; the payload length is the 32-bit
  // little-endian number at bytes 1 to 4, put together from two 16-bit halves. A payload of 5
  // bytes thus makes an entry of 9 + 5 + 4 = 18.
  std::vector<size_t> starts;
  for (size_t pos = 0; pos + 9 <= b.size();) {
    starts.push_back(pos);
    pos += 9 + le16(b, pos + 1) + (static_cast<size_t>(le16(b, pos + 3)) << 16) + 4;
  }
  return starts;
}

// The count of 11 takes in the literal's own terminating zero, so with the one appended the path
// holds two zero bytes before "Z.DIR". A writer or reader that treated paths as C strings, or as
// printable text, would not give it back whole.
const std::string kOddPath = std::string("/a\nb\x1b[2J\xff\x80", 11) + std::string(1, '\0') + "Z.DIR";

// A journal of two windows on one file, one on another, a created file,
// closed as completed.
void writeSampleJournal(const std::string& path) {
  // The ASSERT macros return from the function they stand in, which is why this helper returns
  // void. The third word holds a high byte and a quote, so words too must survive as raw bytes.
  ASSERT_EQ(openUndoJournal(path, "Quorel", {"*ALL*", "/U1", std::string("\xc4\"q", 3)}, "/bbs/STATUS.DAT", false),
            JournalOpen::kOpened);
  ASSERT_TRUE(journalActive());
  const uint8_t o1[] = {1, 2}, n1[] = {3, 4}, o2[] = {9, 9, 9}, n2[] = {7, 7, 7};
  JournalRange w1[] = {{146 + 81, o1, n1, 2}, {292 + 81, o2, n2, 3}};
  ASSERT_TRUE(journalRanges("/bbs/data/GENERAL.DIR", w1, 2));
  JournalRange w2[] = {{8, o2, n2, 3}};
  ASSERT_TRUE(journalRanges(kOddPath, w2, 1));
  // The same place as the first range, with old and new swapped: a later change to bytes already
  // journaled must get an entry of its own, since an undo depends on the order of changes. The
  // file was named before, so no second file entry is expected.
  JournalRange w3[] = {{146 + 81, n1, o1, 2}};
  ASSERT_TRUE(journalRanges("/bbs/data/GENERAL.DIR", w3, 1));
  ASSERT_TRUE(journalCreated("/bbs/data/NEW.DIR"));
  // Counts ranges and created files, not calls or file entries: 2 + 1 + 1 from the three windows,
  // and 1 for the created file.
  EXPECT_EQ(journalChangeCount(), 5);
  journalClose("completed");
  journalClose("fatal");  // no effect the second time
  EXPECT_FALSE(journalActive());
  EXPECT_EQ(journalPathAsGiven(), path);
}

TEST(UndoJournal, ReadsBackWhatWasWritten) {
  TempDir dir;
  writeSampleJournal(dir / "q.undo");
  JournalContents j = parseFile(dir / "q.undo");
  ASSERT_FALSE(j.damaged);
  EXPECT_FALSE(j.incompleteTail);
  ASSERT_TRUE(j.hasHeader);
  EXPECT_EQ(j.header.program, "Quorel");
  EXPECT_EQ(j.header.version, "1.10");
  EXPECT_EQ(j.header.statusPath, "/bbs/STATUS.DAT");
  EXPECT_EQ(j.header.words, (std::vector<std::string>{"*ALL*", "/U1", std::string("\xc4\"q", 3)}));
  // The time depends on the clock, so only its length is checked.
  EXPECT_EQ(j.header.dateTime.size(), 19u);
  EXPECT_EQ(j.header.currentFolder, systemDisk().currentDirectory());
  EXPECT_EQ(j.files, (std::vector<std::string>{"/bbs/data/GENERAL.DIR", kOddPath}));
  ASSERT_EQ(j.changes.size(), 5u);
  EXPECT_EQ(j.changes[0].file, 0u);
  EXPECT_EQ(j.changes[0].offset, 227);
  EXPECT_EQ(j.changes[0].oldBytes, (Bytes{1, 2}));
  EXPECT_EQ(j.changes[0].newBytes, (Bytes{3, 4}));
  EXPECT_EQ(j.changes[1].offset, 373);
  EXPECT_EQ(j.changes[2].file, 1u);
  // Changes refer to files by index in order of first mention; changes[3] returns to 0 although
  // another file came between.
  EXPECT_EQ(j.changes[3].file, 0u);
  EXPECT_EQ(j.changes[3].newBytes, (Bytes{1, 2}));
  EXPECT_EQ(j.changes[4].kind, JournalChange::kCreated);
  EXPECT_EQ(j.changes[4].createdPath, "/bbs/data/NEW.DIR");
  EXPECT_EQ(j.outcome, "completed");
}

// Holds the size down by arithmetic: the path is 222 bytes long, so repeating it in each of the
// 100 windows would take over 22,000 bytes, far past the limit of 200 * 40 + 300 = 8300. The 300
// leaves room for the single file entry and the closing entry.
TEST(UndoJournal, AFewDozenBytesPerRangeAndEachFileNamedOnce) {
  TempDir dir;
  ASSERT_EQ(openUndoJournal(dir / "h.undo", "Halvorne", {"*ALL*"}, "/bbs/STATUS.DAT", false), JournalOpen::kOpened);
  // Measured while the journal is still open, which relies on the header being in the file by the
  // time openUndoJournal returns.
  const int64_t headerSize = static_cast<int64_t>(readBytes(dir / "h.undo").size());
  const std::string path = "/srv/dos/bbs/msgs/" + std::string(200, 'M') + ".BRD";
  const uint8_t o[] = {0, 5, 0}, n[] = {0, 7, 0};
  for (int w = 0; w < 100; ++w) {
    JournalRange rs[] = {{w * 1000 + 8, o, n, 3}, {w * 1000 + 130, o, n, 3}};
    ASSERT_TRUE(journalRanges(path, rs, 2));
  }
  journalClose("completed");
  const int64_t body = static_cast<int64_t>(readBytes(dir / "h.undo").size()) - headerSize;
  EXPECT_LT(body, 200 * 40 + 300) << "a party's three bytes cost more than a few dozen bytes";
}

TEST(UndoJournal, ACutAnywhereReadsAsCutShortNeverAsDamage) {
  TempDir dir;
  writeSampleJournal(dir / "q.undo");
  const Bytes whole = readBytes(dir / "q.undo");
  const std::vector<size_t> starts = entryStarts(whole);
  ASSERT_EQ(starts.size(), 9u);  // header, file, 2 ranges, file, range, range, created, end
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    JournalContents j = parseUndoJournal(whole.data(), cut);
    ASSERT_FALSE(j.damaged) << "cut at " << cut;
    // A cut exactly between entries leaves only whole entries and cannot be told from a journal
    // that simply stopped there, so it is not incomplete. This includes cut 0, the empty file.
    bool atBoundary = std::find(starts.begin(), starts.end(), cut) != starts.end();
    EXPECT_EQ(j.incompleteTail, !atBoundary) << "cut at " << cut;
    EXPECT_EQ(j.hasHeader, cut >= starts[1]);
  }
  // The zero bytes a file system leaves where unsynced bytes would have gone.
  Bytes zeroTail(whole.begin(), whole.begin() + static_cast<long>(starts[5]));
  // starts[5] keeps the header, both file entries and the first two ranges, hence two changes
  // below. The 37 zeros exceed the 13 bytes of an entry with no payload, so the tail is not short
  // merely by its size.
  zeroTail.resize(zeroTail.size() + 37, 0);
  JournalContents z = parseUndoJournal(zeroTail.data(), zeroTail.size());
  EXPECT_FALSE(z.damaged);
  EXPECT_TRUE(z.incompleteTail);
  EXPECT_EQ(z.changes.size(), 2u);
}

TEST(UndoJournal, AChangedByteAnywhereIsDamageAtItsEntry) {
  TempDir dir;
  writeSampleJournal(dir / "q.undo");
  const Bytes whole = readBytes(dir / "q.undo");
  const std::vector<size_t> starts = entryStarts(whole);
  for (size_t at = 0; at < whole.size(); ++at) {
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes b = whole;
      b[at] ^= flip;
      JournalContents j = parseUndoJournal(b.data(), b.size());
      // The last start not beyond the byte is the entry that holds it; starts[0] is 0, so stepping
      // back one is valid. The bytes of the length field are flipped too, and a length that now
      // runs past the end must still read as damage, not as a cut.
      size_t entry = *(std::upper_bound(starts.begin(), starts.end(), at) - 1);
      ASSERT_TRUE(j.damaged) << "byte " << at;
      EXPECT_EQ(j.damagedAt, static_cast<int64_t>(entry)) << "byte " << at;
    }
  }
}

TEST(UndoJournal, WellFramedEntriesOutOfPlaceAreDamage) {
  TempDir dir;
  writeSampleJournal(dir / "q.undo");
  const Bytes whole = readBytes(dir / "q.undo");
  const std::vector<size_t> starts = entryStarts(whole);
  const Bytes header(whole.begin(), whole.begin() + static_cast<long>(starts[1]));
  const Bytes range(whole.begin() + static_cast<long>(starts[2]), whole.begin() + static_cast<long>(starts[3]));
  // journalEntry supplies valid framing, so these images fail on order or content. The offset
  // expected is that of the first unacceptable entry: in the odd-length case the file entry before
  // it has a 5-byte payload and takes 18 bytes, giving header.size() + 18.
  struct Case {
    const char* what;
    Bytes image;
    size_t damagedAt;
  } cases[] = {
      {"a range before its file", concat({header, range}), header.size()},
      {"no header first", range, 0},
      {"a second header", concat({header, header}), header.size()},
      {"an unknown kind", concat({header, journalEntry('X', {1, 2})}), header.size()},
      {"a range of odd length", concat({header, journalEntry('F', {0, 0, 0, 0, 'A'}),
                                        journalEntry('R', Bytes(13, 0))}), header.size() + 18},
      {"an entry after the end", concat({whole, journalEntry('C', text("/x.DIR"))}), whole.size()},
      {"not a journal", text("CVUNDO01 and then some text of a file that is no journal"), 0},
  };
  for (const Case& c : cases) {
    JournalContents j = parseUndoJournal(c.image.data(), c.image.size());
    EXPECT_TRUE(j.damaged) << c.what;
    EXPECT_EQ(j.damagedAt, static_cast<int64_t>(c.damagedAt)) << c.what;
  }
}

TEST(UndoJournal, AnExistingFileIsLeftAlone) {
  TempDir dir;
  writeBytes(dir / "q.undo", text("mine"));
  EXPECT_EQ(openUndoJournal(dir / "q.undo", "Quorel", {}, "/S", false), JournalOpen::kExists);
  // A dry run must report the clash as well, or it would promise a run that the real one refuses.
  EXPECT_EQ(openUndoJournal(dir / "q.undo", "Quorel", {}, "/S", true), JournalOpen::kExists);
  EXPECT_FALSE(journalActive());
  EXPECT_EQ(readBytes(dir / "q.undo"), text("mine"));
  EXPECT_EQ(openUndoJournal(dir / "no/such/folder/q.undo", "Quorel", {}, "/S", false), JournalOpen::kFailed);
}

TEST(UndoJournal, DryRunCreatesNothingAndAnswersAsTheRealRunWould) {
  TempDir dir;
  EXPECT_EQ(openUndoJournal(dir / "q.undo", "Quorel", {}, "/S", true), JournalOpen::kOpened);
  EXPECT_FALSE(journalActive());
  EXPECT_FALSE(fileExists(dir / "q.undo"));
  EXPECT_EQ(openUndoJournal(dir / "missing/q.undo", "Quorel", {}, "/S", true), JournalOpen::kFailed);
#ifndef _WIN32  // folder permission bits
  makeDirs(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0555);
  // Root is not held back by permission bits, so the refusal can be expected only for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(openUndoJournal(dir / "ro/q.undo", "Quorel", {}, "/S", true), JournalOpen::kFailed);
  }
  ::chmod((dir / "ro").c_str(), 0755);
#endif
  EXPECT_TRUE(journalRanges("/x.DIR", nullptr, 0));  // no journal: nothing to do
  journalClose("completed");
}

// Each failing operation of the disk while a journal is written.
TEST(UndoJournal, AFailingWriteOrSyncStopsTheJournal) {
  const uint8_t o[] = {1}, n[] = {2};
  JournalRange r[] = {{0, o, n, 1}};
  struct Case {
    FaultDisk::Op op;
    int at;
    bool headerFails;
  } cases[] = {{FaultDisk::kWrite, 1, true}, {FaultDisk::kSync, 1, true}, {FaultDisk::kSync, 2, true},
               {FaultDisk::kWrite, 2, false}, {FaultDisk::kSync, 3, false}, {FaultDisk::kWrite, 3, false}};
  for (const Case& c : cases) {
    TempDir dir;
    FaultDisk fd;
    fd.failAt(c.op, c.at);
    setDisk(&fd);
    JournalOpen opened = openUndoJournal(dir / "q.undo", "Quorel", {}, "/S", false);
    bool ok1 = opened == JournalOpen::kOpened && journalRanges("/A.DIR", r, 1);
    bool ok2 = ok1 && journalRanges("/A.DIR", r, 1);
    // Called even after an earlier failure, as is journalClose, to show that a stopped journal
    // takes no further entries.
    bool ok3 = journalCreated("/B.DIR");
    journalClose("fatal");
    // The disk is global while fd lives for one pass of the loop, so it is withdrawn before any
    // assertion can leave the test early.
    setDisk(nullptr);
    SCOPED_TRACE(std::to_string(c.op) + " " + std::to_string(c.at));
    if (c.headerFails) {
      EXPECT_EQ(opened, JournalOpen::kFailed);
      EXPECT_FALSE(fileExists(dir / "q.undo")) << "a journal without its header was left";
      continue;
    }
    ASSERT_EQ(opened, JournalOpen::kOpened);
    EXPECT_FALSE(ok2 && ok3);
    JournalContents j = parseFile(dir / "q.undo");
    EXPECT_FALSE(j.damaged);
    EXPECT_EQ(j.outcome, "") << "a closing entry after a failed write";
    EXPECT_EQ(journalChangeCount(), ok1 ? 1 : 0);
    // The file may hold more than was counted: when a sync fails, the entry's bytes may already be
    // written though the call reported failure. Two is the ceiling, one range from each
    // journalRanges call.
    EXPECT_LE(j.changes.size(), 2u);
  }
}

}  // namespace
