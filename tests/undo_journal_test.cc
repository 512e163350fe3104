// The undo journal's writer and reader: what is written is read back; a
// journal cut anywhere reads as cut short; the last write landing in part,
// in any shape, reads as cut short; a change followed by a whole group
// reads as damage at its entry; the header's paths are checked; failures
// of the disk stop the journal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/coding.h"
#include "common/platform.h"
#include "common/undo_journal.h"
#include "tests/fault_disk.h"
#include "tests/test_support.h"

namespace {

// Checks the journal from both ends: JournalWriter calls put entries on disk, and parseUndoJournal
// turns the bytes back into a header, files, changes and an outcome. Several tests share one
// sample journal of six groups, then cut, zero, flip or extend its bytes in memory and check
// whether the reader reports incompleteTail, damaged or neither. The offsets they cut and compare
// at come from entryStarts, which follows the entry lengths without using the reader. The writer
// tests open a journal, add entries and close it before they parse the file; the last one swaps in
// a failing disk through the shared setDisk.
JournalContents parseFile(const std::string& path) {
  Bytes b = readBytes(path);
  return parseUndoJournal(b.data(), b.size());
}

// The byte offsets where the entries of a journal image start, and where
// its groups start.
std::vector<size_t> entryStarts(const Bytes& b, std::vector<size_t>* groups = nullptr) {
  std::vector<size_t> starts;
  bool groupStart = true;
  // An entry is a 9-byte head, with its kind in byte 0 and the body length, little-endian, in
  // bytes 1 to 4, then the body, then 4 more bytes. A body of 14 bytes thus moves pos on by 27.
  // The lengths are followed unchecked, so pass a whole image and take the offsets before altering
  // any byte.
  for (size_t pos = 0; pos + 9 <= b.size();) {
    starts.push_back(pos);
    if (groups && groupStart) groups->push_back(pos);
    // A G entry closes its group, so the entry after it opens the next one. The flag starts out
    // true because the first entry of the image opens a group too.
    groupStart = b[pos] == 'G';
    pos += 9 + decodeLe32(b.data() + pos + 1) + 4;
  }
  return starts;
}

// Apart from the program, words and status path the values are fixed. ReadsBackWhatWasWritten
// compares with the same literals, so change both together. Of the drives only index 2 is set,
// which lets that test check that index 3 reads back unset.
JournalHeader header(const char* program, const std::vector<std::string>& words, const std::string& status) {
  JournalHeader h;
  h.program = program;
  h.version = "1.10";
  h.dateTime = "2027-01-02 10:00:00";
  h.currentFolder = "/work";
  h.statusPath = status;
  h.settings.bbsSet = true;
  h.settings.bbs = "/srv/dos/bbs";
  h.settings.driveSet[2] = true;
  h.settings.drive[2] = "/srv/dos";
  h.words = words;
  return h;
}

// A journal of two windows on one file, one on another, a created file,
// closed as completed.
void writeSampleJournal(const std::string& path, JournalWriter& j) {
  // A failing ASSERT_EQ returns from the function, which is why this one is void and takes the
  // caller's writer by reference. The third word holds a quote and a byte above 0x7F, to show that
  // words come back byte for byte.
  ASSERT_EQ(openUndoJournal(j, path, header("Quorel", {"*ALL*", "/U1", std::string("\xc4\"q", 3)}, "/bbs/STATUS.DAT"),
                            false),
            JournalOpen::kOpened);
  ASSERT_TRUE(j.active);
  const uint8_t o1[] = {1, 2}, n1[] = {3, 4}, o2[] = {9, 9, 9}, n2[] = {7, 7, 7};
  // The offsets come to 227 and 373, the numbers the read-back test expects.
  JournalRange w1[] = {{146 + 81, o1, n1, 2}, {292 + 81, o2, n2, 3}};
  ASSERT_TRUE(journalWindow(j, "/bbs/data/GENERAL.DIR", w1, 2));
  JournalRange w2[] = {{8, o2, n2, 3}};
  ASSERT_TRUE(journalWindow(j, "/bbs/msgs/EMAIL.BRD", w2, 1));
  // Old and new are swapped, so this window puts back the bytes 1, 2 that the first one replaced.
  // It also returns to GENERAL.DIR, which must come back as file 0 and not as a third file.
  JournalRange w3[] = {{146 + 81, n1, o1, 2}};
  ASSERT_TRUE(journalWindow(j, "/bbs/data/GENERAL.DIR", w3, 1));
  ASSERT_TRUE(journalCreated(j, "/bbs/data/NEW.DIR"));
  // Changes are counted, not windows: 2 + 1 + 1 ranges and one created file make 5.
  EXPECT_EQ(j.changes, 5);
  journalClose(j, "completed");
  journalClose(j, "fatal");  // no effect the second time
  EXPECT_FALSE(j.active);
  EXPECT_EQ(j.pathAsGiven, path);
}

Bytes sampleJournal(const TempDir& dir) {
  JournalWriter j;
  writeSampleJournal(dir / "q.undo", j);
  return readBytes(dir / "q.undo");
}

TEST(UndoJournal, ReadsBackWhatWasWritten) {
  TempDir dir;
  JournalWriter w;
  writeSampleJournal(dir / "q.undo", w);
  JournalContents j = parseFile(dir / "q.undo");
  ASSERT_FALSE(j.damaged);
  EXPECT_FALSE(j.incompleteTail);
  ASSERT_TRUE(j.hasHeader);
  EXPECT_EQ(j.header.magic, "CVUNDO02");
  EXPECT_EQ(j.header.program, "Quorel");
  EXPECT_EQ(j.header.version, "1.10");
  EXPECT_EQ(j.header.statusPath, "/bbs/STATUS.DAT");
  EXPECT_EQ(j.header.words, (std::vector<std::string>{"*ALL*", "/U1", std::string("\xc4\"q", 3)}));
  EXPECT_EQ(j.header.currentFolder, "/work");
  EXPECT_TRUE(j.header.settings.bbsSet);
  EXPECT_EQ(j.header.settings.bbs, "/srv/dos/bbs");
  EXPECT_TRUE(j.header.settings.driveSet[2]);
  EXPECT_EQ(j.header.settings.drive[2], "/srv/dos");
  EXPECT_FALSE(j.header.settings.driveSet[3]);
  // Files are listed once each in order of first use, and a change refers to its file by index
  // into this list.
  EXPECT_EQ(j.files, (std::vector<std::string>{"/bbs/data/GENERAL.DIR", "/bbs/msgs/EMAIL.BRD"}));
  ASSERT_EQ(j.changes.size(), 5u);
  EXPECT_EQ(j.changes[0].file, 0u);
  EXPECT_EQ(j.changes[0].offset, 227);
  EXPECT_EQ(j.changes[0].oldBytes, (Bytes{1, 2}));
  EXPECT_EQ(j.changes[0].newBytes, (Bytes{3, 4}));
  EXPECT_EQ(j.changes[1].offset, 373);
  EXPECT_EQ(j.changes[2].file, 1u);
  EXPECT_EQ(j.changes[3].file, 0u);
  EXPECT_EQ(j.changes[3].newBytes, (Bytes{1, 2}));
  EXPECT_EQ(j.changes[4].kind, JournalChange::kCreated);
  EXPECT_EQ(j.changes[4].createdPath, "/bbs/data/NEW.DIR");
  EXPECT_EQ(j.outcome, "completed");
#ifndef _WIN32
  // The journal holds bytes copied out of the user's files, so the mode must be exactly 0600, with
  // nothing for group or others.
  struct stat st;
  ASSERT_EQ(::stat((dir / "q.undo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(UndoJournal, AFewDozenBytesPerRangeAndEachFileNamedOnce) {
  TempDir dir;
  JournalWriter w;
  ASSERT_EQ(openUndoJournal(w, dir / "h.undo", header("Halvorne", {"*ALL*"}, "/bbs/STATUS.DAT"), false),
            JournalOpen::kOpened);
  // Without deferral the header is on disk as soon as the open returns, so its size can be
  // measured here and subtracted below.
  const int64_t headerSize = static_cast<int64_t>(readBytes(dir / "h.undo").size());
  // The path is 222 bytes long. Repeated in each of the 100 windows it would take 22,200 bytes
  // alone, well over the limit checked at the end.
  const std::string path = "/srv/dos/bbs/msgs/" + std::string(200, 'M') + ".BRD";
  const uint8_t o[] = {0, 5, 0}, n[] = {0, 7, 0};
  for (int i = 0; i < 100; ++i) {
    JournalRange rs[] = {{i * 1000 + 8, o, n, 3}, {i * 1000 + 130, o, n, 3}};
    ASSERT_TRUE(journalWindow(w, path, rs, 2));
  }
  journalClose(w, "completed");
  const int64_t body = static_cast<int64_t>(readBytes(dir / "h.undo").size()) - headerSize;
  // The limit is 10,800 bytes: 40 for each of 200 ranges, 25 for each of 100 windows, and 300 for
  // the one file name and the closing group.
  EXPECT_LT(body, 200 * 40 + 100 * 25 + 300) << "a party's three bytes cost more than a few dozen bytes";
}

TEST(UndoJournal, ACutAnywhereReadsAsCutShortNeverAsDamage) {
  TempDir dir;
  const Bytes whole = sampleJournal(dir);
  std::vector<size_t> groups;
  entryStarts(whole, &groups);
  ASSERT_EQ(groups.size(), 6u);  // header, window, window, window, created, end
  // The end of the image is added as one more boundary, so group g ends at groups[g + 1] even when
  // it is the last.
  groups.push_back(whole.size());
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    JournalContents j = parseUndoJournal(whole.data(), cut);
    if (cut > 0 && cut < groups[1]) {
      // A header that is not whole, and not zeros: no journal of a run.
      EXPECT_TRUE(j.damaged) << "cut at " << cut;
      EXPECT_EQ(j.damagedAt, 0) << "cut at " << cut;
      continue;
    }
    ASSERT_FALSE(j.damaged) << "cut at " << cut;
    const bool atBoundary = std::find(groups.begin(), groups.end(), cut) != groups.end();
    // Offset 0 is a boundary, yet an empty image still counts as incomplete because no header has
    // landed.
    EXPECT_EQ(j.incompleteTail, !atBoundary || cut == 0) << "cut at " << cut;
    EXPECT_EQ(j.hasHeader, cut >= groups[1]) << "cut at " << cut;
    // Only whole groups count: the changes of the windows before the cut.
    size_t wholeGroups = 0;
    // A group is whole when its end lies at or before the cut. A cut one byte into the second
    // window leaves the header and first window whole, so wholeGroups is 2 and two changes are
    // expected.
    for (size_t g = 0; g + 1 < groups.size(); ++g) wholeGroups += groups[g + 1] <= cut ? 1 : 0;
    // Indexed by the number of whole groups. The header adds no change, the windows add 2, 1 and
    // 1, the created file adds 1, and the closing group adds none.
    const size_t want[] = {0, 0, 2, 3, 4, 5, 5};
    EXPECT_EQ(j.changes.size(), want[wholeGroups]) << "cut at " << cut;
  }
}

// A power cut leaves the last, unsynced write in part: its head, its head
// with zeros after it, or zeros with its tail after them.
TEST(UndoJournal, TheLastWriteLandedInPartIsCutShort) {
  TempDir dir;
  const Bytes whole = sampleJournal(dir);
  std::vector<size_t> groups;
  entryStarts(whole, &groups);
  const size_t last = groups[3], end = groups[4];  // the third window
  const Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(last));
  const Bytes group(whole.begin() + static_cast<long>(last), whole.begin() + static_cast<long>(end));
  for (size_t landed = 1; landed < group.size(); ++landed) {
    Bytes head = concat({prefix, Bytes(group.begin(), group.begin() + static_cast<long>(landed))});
    Bytes headZeros = head;
    // The zeros run 4096 bytes past the group's own end, so the reader must also accept an
    // unwritten stretch longer than the lost write.
    headZeros.resize(prefix.size() + group.size() + 4096, 0);
    Bytes tail = prefix;
    // Here the start of the group is zeros and its tail is real. For small values of landed the
    // tail still contains complete entries, and these must not be taken for a whole group that
    // would turn the gap into damage.
    tail.resize(prefix.size() + landed, 0);
    tail.insert(tail.end(), group.begin() + static_cast<long>(landed), group.end());
    for (const Bytes* b : {&head, &headZeros, &tail}) {
      JournalContents j = parseUndoJournal(b->data(), b->size());
      ASSERT_FALSE(j.damaged) << "landed " << landed;
      EXPECT_TRUE(j.incompleteTail) << "landed " << landed;
      // The two windows before the torn one hold 2 + 1 changes, and nothing of the torn window may
      // be added to them.
      EXPECT_EQ(j.changes.size(), 3u) << "landed " << landed;
    }
  }
}

TEST(UndoJournal, AChangedByteIsDamageWhenAWholeGroupFollows) {
  TempDir dir;
  const Bytes whole = sampleJournal(dir);
  std::vector<size_t> groups;
  const std::vector<size_t> starts = entryStarts(whole, &groups);
  const size_t lastGroup = groups.back();
  for (size_t at = 0; at < whole.size(); ++at) {
    // The masks flip the lowest bit, the highest bit and all eight bits of the byte.
    for (uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes b = whole;
      b[at] ^= flip;
      JournalContents j = parseUndoJournal(b.data(), b.size());
      SCOPED_TRACE("byte " + std::to_string(at));
      if (at < groups[1]) {
        // The header.
        ASSERT_TRUE(j.damaged);
        EXPECT_EQ(j.damagedAt, 0);
      } else if (at >= lastGroup) {
        // Nothing whole after it: the run's last write, cut short.
        ASSERT_FALSE(j.damaged);
        EXPECT_TRUE(j.incompleteTail);
      } else {
        ASSERT_TRUE(j.damaged);
        // upper_bound finds the first start beyond the byte, so the one before it is the entry
        // holding the byte. The reported place may lie anywhere from the start of the group to the
        // start of that entry.
        size_t entry = *(std::upper_bound(starts.begin(), starts.end(), at) - 1);
        EXPECT_LE(j.damagedAt, static_cast<int64_t>(entry));
        EXPECT_GE(j.damagedAt, static_cast<int64_t>(*(std::upper_bound(groups.begin(), groups.end(), at) - 1)));
      }
    }
  }
}

TEST(UndoJournal, AHeaderThatNeverLandedIsNoJournal) {
  struct Case {
    const char* what;
    Bytes image;
    bool damaged;
  } cases[] = {
      {"empty", Bytes(), false},
      {"a few zeros", Bytes(300, 0), false},
      {"zeros as long as a header may be", Bytes(64 * 1024, 0), false},
      {"more zeros than any header", Bytes(64 * 1024 + 1, 0), true},
      {"not a journal", text("CVUNDO02 and then some text of a file that is no journal"), true},
  };
  // A run of zeros counts as a header that never landed up to 65,536 bytes; one more byte makes it
  // damage. Text that merely begins with the magic is damage at 0.
  for (const Case& c : cases) {
    JournalContents j = parseUndoJournal(c.image.data(), c.image.size());
    EXPECT_EQ(j.damaged, c.damaged) << c.what;
    EXPECT_FALSE(j.hasHeader) << c.what;
    if (c.damaged) EXPECT_EQ(j.damagedAt, 0) << c.what;
    else EXPECT_TRUE(j.incompleteTail) << c.what;
  }
}

TEST(UndoJournal, WellFramedEntriesOutOfPlaceAreDamage) {
  TempDir dir;
  const Bytes whole = sampleJournal(dir);
  std::vector<size_t> groups;
  entryStarts(whole, &groups);
  const Bytes head(whole.begin(), whole.begin() + static_cast<long>(groups[1]));
  // A sound group placed after the bad one, so that the bad entry cannot pass for a last write cut
  // short.
  const Bytes after = journalGroup({journalEntry('C', text("/b/NEW.DIR"))});
  // Builds an F entry: four zero bytes, then the path. The path is a std::string so that the case
  // with a NUL keeps the bytes behind it.
  auto file = [](const std::string& path) {
    Bytes body = {0, 0, 0, 0};
    body.insert(body.end(), path.begin(), path.end());
    return journalEntry('F', body);
  };
  // The framing of these entries is valid, so only their order, kind or path can be at fault. The
  // bad entry follows the header directly, hence damage at head.size(), except where the complete
  // sample comes first.
  struct Case {
    const char* what;
    Bytes image;
    size_t damagedAt;
  } cases[] = {
      {"a range before its file", concat({head, journalGroup({journalEntry('R', Bytes(14, 0))}), after}),
       head.size()},
      {"an unknown kind", concat({head, journalGroup({journalEntry('X', {1, 2})}), after}), head.size()},
      {"a second header", concat({head, head, after}), head.size()},
      {"an entry after the end", concat({whole, after}), whole.size()},
      {"a control byte in a path", concat({head, journalGroup({file("/a/b\nc.DIR")}), after}), head.size()},
      {"a NUL in a path", concat({head, journalGroup({file(std::string("/x/passwd\0.DIR", 14))}), after}),
       head.size()},
      {"a relative path", concat({head, journalGroup({file("../victim/v.DIR")}), after}), head.size()},
      {"a dot component", concat({head, journalGroup({file("/a/./b.DIR")}), after}), head.size()},
      {"a created file's path with ..", concat({head, journalGroup({journalEntry('C', text("/a/../b.DIR"))}), after}),
       head.size()},
  };
  for (const Case& c : cases) {
    JournalContents j = parseUndoJournal(c.image.data(), c.image.size());
    EXPECT_TRUE(j.damaged) << c.what;
    EXPECT_EQ(j.damagedAt, static_cast<int64_t>(c.damagedAt)) << c.what;
  }
}

// The first layout: entries without groups, paths as the run used them.
TEST(UndoJournal, AJournalOfTheFirstLayoutIsReadAsBefore) {
  Bytes body(kJournalMagicFirst, kJournalMagicFirst + 8);
  for (const std::string& t : {std::string("Quorel"), std::string("1.10"), std::string("2026-11-01 10:00:00"),
                               std::string("/work"), std::string("bbs/STATUS.DAT")}) {
    // Each header text is a four-byte little-endian length followed by its bytes, with no
    // terminator.
    appendLe32(body, static_cast<uint32_t>(t.size()));
    body.insert(body.end(), t.begin(), t.end());
  }
  appendLe32(body, 0);
  Bytes f = {0, 0, 0, 0};
  // A relative path is accepted in this layout, while the same kind of path in a grouped journal
  // reads as damage.
  for (char c : std::string("bbs/data/A.DIR")) f.push_back(static_cast<uint8_t>(c));
  // Four bytes for the file index, eight for the offset 81, then one old byte, 7, and one new
  // byte, 2.
  Bytes r = {0, 0, 0, 0, 81, 0, 0, 0, 0, 0, 0, 0, 7, 2};
  const Bytes image = concat({journalEntry('H', body), journalEntry('F', f), journalEntry('R', r)});
  JournalContents j = parseUndoJournal(image.data(), image.size());
  ASSERT_FALSE(j.damaged);
  EXPECT_EQ(j.header.magic, "CVUNDO01");
  ASSERT_EQ(j.changes.size(), 1u);
  EXPECT_EQ(j.files[0], "bbs/data/A.DIR");
  // Three bytes fewer leave the last entry without its full ending, which must read as cut short
  // here too, although there are no groups.
  Bytes cut(image.begin(), image.end() - 3);
  EXPECT_TRUE(parseUndoJournal(cut.data(), cut.size()).incompleteTail);
}

TEST(UndoJournal, UnwrittenRangesArePassedOver) {
  TempDir dir;
  JournalWriter w;
  ASSERT_EQ(openUndoJournal(w, dir / "q.undo", header("Quorel", {}, "/b/STATUS.DAT"), false), JournalOpen::kOpened);
  const uint8_t o[] = {1, 2}, n[] = {3, 4};
  JournalRange rs[] = {{100, o, n, 2}, {200, o, n, 2}, {300, o, n, 2}};
  ASSERT_TRUE(journalWindow(w, "/b/A.DIR", rs, 3));
  // Marks the ranges at 200 and 300. They stay in the list of changes but carry the unwritten
  // flag, so the count remains 3.
  ASSERT_TRUE(journalUnwritten(w, "/b/A.DIR", rs + 1, 2));
  journalClose(w, "fatal");
  JournalContents j = parseFile(dir / "q.undo");
  ASSERT_EQ(j.changes.size(), 3u);
  EXPECT_FALSE(j.changes[0].unwritten);
  EXPECT_TRUE(j.changes[1].unwritten);
  EXPECT_TRUE(j.changes[2].unwritten);
}

TEST(UndoJournal, AnExistingFileIsLeftAlone) {
  TempDir dir;
  writeBytes(dir / "q.undo", text("mine"));
  JournalWriter w;
  EXPECT_EQ(openUndoJournal(w, dir / "q.undo", header("Quorel", {}, "/S"), false), JournalOpen::kExists);
  EXPECT_EQ(checkUndoJournal(dir / "q.undo"), JournalOpen::kExists);
  EXPECT_FALSE(w.active);
  EXPECT_EQ(readBytes(dir / "q.undo"), text("mine"));
  EXPECT_EQ(openUndoJournal(w, dir / "no/such/folder/q.undo", header("Quorel", {}, "/S"), false),
            JournalOpen::kFailed);
#ifndef _WIN32
  // A link there is never followed.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "l.undo").c_str()), 0);
  // The link's target does not exist, so an open that followed the link would create victim.
  // Either refusal is accepted.
  EXPECT_NE(openUndoJournal(w, dir / "l.undo", header("Quorel", {}, "/S"), false), JournalOpen::kOpened);
  EXPECT_FALSE(fileExists(dir / "victim"));
#endif
}

TEST(UndoJournal, DryRunCreatesNothingAndAnswersAsTheRealRunWould) {
  TempDir dir;
  EXPECT_EQ(checkUndoJournal(dir / "q.undo"), JournalOpen::kOpened);
  EXPECT_FALSE(fileExists(dir / "q.undo"));
  EXPECT_EQ(checkUndoJournal(dir / "missing/q.undo"), JournalOpen::kFailed);
  JournalWriter w;
  // An inactive writer answers true, so a caller can journal unconditionally and treat false as a
  // real failure.
  EXPECT_TRUE(journalWindow(w, "/x.DIR", nullptr, 0));  // no journal: nothing to do
  EXPECT_TRUE(journalClose(w, "completed"));
}

TEST(UndoJournal, ADeferredJournalIsMadeAtItsFirstEntryUnderAFreeName) {
  TempDir dir;
  writeBytes(dir / "q.undo", text("taken"));
  JournalWriter w;
  // A deferred open succeeds although q.undo is taken, because the name is settled only when the
  // first entry arrives. Read pathAsGiven after that entry, not after the open.
  ASSERT_EQ(openUndoJournal(w, dir / "q.undo", header("Quorel", {}, "/b/STATUS.DAT"), true), JournalOpen::kOpened);
  EXPECT_FALSE(fileExists(dir / "q-2.undo"));
  const uint8_t o[] = {1}, n[] = {2};
  JournalRange r[] = {{0, o, n, 1}};
  ASSERT_TRUE(journalWindow(w, "/b/A.DIR", r, 1));
  EXPECT_EQ(w.pathAsGiven, dir / "q-2.undo");
  journalClose(w, "completed");
  EXPECT_EQ(parseFile(dir / "q-2.undo").changes.size(), 1u);
  EXPECT_EQ(readBytes(dir / "q.undo"), text("taken"));
  // One that takes no entry is never made.
  JournalWriter quiet;
  ASSERT_EQ(openUndoJournal(quiet, dir / "z.undo", header("Quorel", {}, "/b/STATUS.DAT"), true), JournalOpen::kOpened);
  EXPECT_TRUE(journalClose(quiet, "completed"));
  EXPECT_FALSE(fileExists(dir / "z.undo"));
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
    JournalWriter w;
    JournalOpen opened = openUndoJournal(w, dir / "q.undo", header("Quorel", {}, "/S"), false);
    bool ok1 = opened == JournalOpen::kOpened && journalWindow(w, "/A.DIR", r, 1);
    bool ok2 = ok1 && journalWindow(w, "/A.DIR", r, 1);
    bool ok3 = journalCreated(w, "/B.DIR");
    const long long changes = w.changes;
    journalClose(w, "fatal");
    // The real disk must be back before the file is parsed, and before fd goes out of scope at the
    // end of this pass.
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
    // A window counts only once its write and sync have both succeeded: 0 when write 2 or sync 3
    // fails, 1 when write 3 does.
    EXPECT_EQ(changes, ok1 ? 1 : 0);
    // Only an upper bound, since bytes whose sync failed may still be found in the file.
    EXPECT_LE(j.changes.size(), 2u);
  }
}

}  // namespace
