// RecordFile on real temporary files, and through a disk that fails.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdio>
#include <cstring>

#include "common/dry_run_disk.h"
#include "common/record_file.h"
#include "tests/fault_disk.h"
#include "tests/test_support.h"

namespace {

// The file set of a run whose lookup reads the environment now.
FileSet& files() {
  // Both objects are static, so the returned reference and the paths pointer inside it stay valid
  // after the call. They are shared too: each call resets paths and reads the environment again,
  // and a set returned earlier sees the new settings.
  static DosPaths paths;
  static FileSet set;
  paths = DosPaths();
  paths.settings = pathSettingsFromEnvironment();
  set.paths = &paths;
  return set;
}


// Byte i is (i * 31 + 7) mod 256, so pattern(3) is 7, 38, 69. The values repeat only after 256
// bytes, so a record read from a slightly wrong offset does not match. The result depends on n
// alone, which lets a test call it again for the expected contents.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

TEST(RecordFile, ExactMultipleEndsAtTheReadAfterTheLastRecord) {
  TempDir dir;
  const Bytes all = pattern(30);
  writeBytes(dir / "F.DAT", all);
  RecordFile f;
  f.openForReading(files(), dir / "F.DAT");
  ASSERT_FALSE(f.broken());
  uint8_t buf[10];
  // The third read takes bytes 20 to 29, the last of the file, and still must not report the end.
  // A loop that tests atEnd() after each read would otherwise drop the last full record.
  for (int i = 0; i < 3; ++i) {
    f.readRecord(buf, 10);
    EXPECT_FALSE(f.atEnd());
    EXPECT_EQ(Bytes(buf, buf + 10), Bytes(all.begin() + i * 10, all.begin() + i * 10 + 10));
  }
  f.readRecord(buf, 10);
  // The end counts as a failure as well, and the buffer is zeroed instead of keeping the third
  // record.
  EXPECT_TRUE(f.atEnd());
  EXPECT_TRUE(f.failed());
  EXPECT_EQ(Bytes(buf, buf + 10), Bytes(10, 0));
}

TEST(RecordFile, PartialLastRecordIsZeroFilled) {
  TempDir dir;
  writeBytes(dir / "F.DAT", pattern(25));
  RecordFile f;
  f.openForReading(files(), dir / "F.DAT");
  uint8_t buf[10];
  // Only 5 of the 25 bytes are left from here, so the read must give bytes 20 to 24 followed by
  // five zeros, and report the end although it delivered data.
  f.seekTo(20);
  f.readRecord(buf, 10);
  EXPECT_TRUE(f.atEnd());
  EXPECT_TRUE(f.failed());
  const Bytes all = pattern(25);
  Bytes want(all.begin() + 20, all.end());
  want.resize(10, 0);
  EXPECT_EQ(Bytes(buf, buf + 10), want);
}

TEST(RecordFile, EmptyFileAndSeekKeepsAtEnd) {
  TempDir dir;
  writeBytes(dir / "E.DAT", {});
  RecordFile f;
  f.openForReading(files(), dir / "E.DAT");
  // The nines make sure that the zeros checked below were put there by readRecord.
  uint8_t buf[4] = {9, 9, 9, 9};
  f.readRecord(buf, 4);
  EXPECT_TRUE(f.atEnd());
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes(4, 0));
  writeBytes(dir / "G.DAT", pattern(8));
  RecordFile g;
  g.openForReading(files(), dir / "G.DAT");
  // Position 8 is the length of the file. The end is reported by the read that follows.
  g.seekTo(8);
  g.readRecord(buf, 4);
  EXPECT_TRUE(g.atEnd());
  g.seekTo(0);  // a seek never clears a condition
  // Offset 0 has four bytes to give, but a read with the condition set delivers zeros, not file
  // data.
  g.readRecord(buf, 4);
  EXPECT_TRUE(g.atEnd());
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes(4, 0));
}

TEST(RecordFile, RewriteInPlaceThenReadTheNextRecord) {
  TempDir dir;
  const Bytes original = pattern(146 * 600);  // more than one window
  writeBytes(dir / "L.DIR", original);
  Bytes expected = original;
  {
    RecordFile f;
    f.openForUpdate(files(), dir / "L.DIR");
    uint8_t rec[146];
    // Each pass reads record k, seeks back and writes it, which leaves the position at record k +
    // 1. There is no seek before the next read, so a write has to advance the position just as a
    // read does.
    for (int k = 0; k < 600; ++k) {
      f.readRecord(rec, 146);
      ASSERT_FALSE(f.atEnd());
      ASSERT_EQ(Bytes(rec, rec + 146), Bytes(expected.begin() + k * 146, expected.begin() + k * 146 + 146));
      // Only odd records change, so a window mixes changed records with ones written back as they
      // were.
      if (k % 2) {
        rec[81] ^= 0xFF;
        expected[static_cast<size_t>(k) * 146 + 81] ^= 0xFF;
      }
      f.seekTo(146 * k);
      f.writeRecord(rec, 146);
    }
    f.readRecord(rec, 146);
    EXPECT_TRUE(f.atEnd());
    // Changes can wait in the window until the close, so lostWrite() and the file's bytes mean
    // something only after it.
    f.close();
    EXPECT_FALSE(f.lostWrite());
  }
  EXPECT_EQ(readBytes(dir / "L.DIR"), expected);
}

TEST(RecordFile, UnchangedRewriteLeavesTheFileIdentical) {
  TempDir dir;
  writeBytes(dir / "L.DIR", pattern(1000));
  RecordFile f;
  f.openForUpdate(files(), dir / "L.DIR");
  uint8_t rec[100];
  for (int k = 0; k < 10; ++k) {
    f.readRecord(rec, 100);
    f.seekTo(100 * k);
    f.writeRecord(rec, 100);
  }
  f.close();
  EXPECT_EQ(readBytes(dir / "L.DIR"), pattern(1000));
}

TEST(RecordFile, NoReadReturnsReplacedBytesAfterASeekBack) {
  TempDir dir;
  writeBytes(dir / "B.BRD", pattern(200000));
  RecordFile f;
  f.openForUpdate(files(), dir / "B.BRD");
  uint8_t rec[344];
  // Offset 150000 lies outside the first window, so the later seek to 0 and read push the changed
  // bytes out. Reading them again must give 0x55, not the bytes they replaced.
  f.seekTo(150000);
  f.readRecord(rec, 344);
  std::memset(rec, 0x55, 344);
  f.seekTo(150000);
  f.writeRecord(rec, 344);
  f.seekTo(0);  // far away: the window moves
  f.readRecord(rec, 344);
  f.seekTo(150000);
  f.readRecord(rec, 344);
  EXPECT_EQ(Bytes(rec, rec + 344), Bytes(344, 0x55));
  f.close();
  Bytes want = pattern(200000);
  std::fill(want.begin() + 150000, want.begin() + 150344, 0x55);
  EXPECT_EQ(readBytes(dir / "B.BRD"), want);
}

TEST(RecordFile, OpenForUpdateCreatesAMissingFileInCapitals) {
  TempDir dir;
  makeDirs(dir / "data");
  RecordFile f;
  // The folder exists as "data" and is asked for as "DATA": existing names are matched without
  // regard to case, while the missing file is created as NEWUP.DIR.
  f.openForUpdate(files(), dir.path() + "\\DATA\\newup.dir");
  EXPECT_FALSE(f.broken());
  uint8_t rec[146];
  f.readRecord(rec, 146);
  EXPECT_TRUE(f.atEnd());
  f.close();
  EXPECT_TRUE(fileExists(dir / "data/NEWUP.DIR"));
  EXPECT_EQ(readBytes(dir / "data/NEWUP.DIR").size(), 0u);
}

TEST(RecordFile, OpenFailures) {
  TempDir dir;
  makeDirs(dir / "adir.dir");
  RecordFile missingDir;
  missingDir.openForUpdate(files(), dir / "nodir/X.DIR");
  EXPECT_TRUE(missingDir.broken());
  RecordFile directory;
  // An update open creates a missing file, so being broken here shows that ADIR.DIR was matched to
  // the folder adir.dir and refused.
  directory.openForUpdate(files(), dir / "ADIR.DIR");
  EXPECT_TRUE(directory.broken());
  RecordFile missing;
  missing.openForReading(files(), dir / "NONE.DAT");
  EXPECT_TRUE(missing.broken());
  EXPECT_FALSE(fileExists(dir / "NONE.DAT"));
  uint8_t buf[4];
  // Seeking and reading on a file that never opened must do no harm. The failure stays visible
  // through failed().
  missing.seekTo(0);
  EXPECT_TRUE(missing.failed());
  missing.readRecord(buf, 4);
#ifdef _WIN32
  // A DOS device name opens the device in any folder: no regular file.
  for (const char* device : {"CON", "NUL", "AUX.DAT", "com1"}) {
    RecordFile dev;
    dev.openForReading(files(), dir / device);
    EXPECT_TRUE(dev.broken()) << device;
  }
#else
  ::mkfifo((dir / "PIPE.DAT").c_str(), 0666);
  // A plain open of a FIFO for reading waits for a writer, and none comes here, so the refusal
  // must come without waiting.
  RecordFile pipe;
  pipe.openForReading(files(), dir / "PIPE.DAT");
  EXPECT_TRUE(pipe.broken());
#endif
}

TEST(RecordFile, ReadOnlyFileRefusesUpdate) {
  TempDir dir;
  writeBytes(dir / "RO.DIR", pattern(10));
  FaultDisk faults;  // root ignores permission bits: refuse the open instead
  faults.failAt(FaultDisk::kOpen, 1);
  setDisk(&faults);
  RecordFile f;
  f.openForUpdate(files(), dir / "RO.DIR");
  // faults is a local object, so the disk is reset before it goes out of scope.
  setDisk(nullptr);
  EXPECT_TRUE(f.broken());
  EXPECT_EQ(readBytes(dir / "RO.DIR"), pattern(10));
}

TEST(RecordFile, ReadingOnlyFileNeverWrites) {
  TempDir dir;
  writeBytes(dir / "R.DAT", pattern(10));
  RecordFile f;
  f.openForReading(files(), dir / "R.DAT");
  uint8_t buf[5] = {};
  f.writeRecord(buf, 5);
  EXPECT_TRUE(f.failed());
  f.close();
  EXPECT_EQ(readBytes(dir / "R.DAT"), pattern(10));
}

TEST(RecordFile, AFailedWriteStopsTheLoopAndIsReported) {
  TempDir dir;
  // These 292000 bytes span several windows, so changes must go down, and fail, long before record
  // 2000.
  writeBytes(dir / "L.DIR", pattern(146 * 2000));
  FaultDisk faults;
  faults.failAt(FaultDisk::kWrite, 1, /*sticky=*/true);
  setDisk(&faults);
  RecordFile f;
  f.openForUpdate(files(), dir / "L.DIR");
  uint8_t rec[146];
  int records = 0;
  for (int k = 0; k < 100000; ++k) {  // would run far past the file's end
    f.readRecord(rec, 146);
    // Apart from the large bound this is the only way out, so a failed write has to show up as
    // atEnd() on a later read.
    if (f.atEnd()) break;
    rec[81] ^= 1;
    f.seekTo(146 * k);
    f.writeRecord(rec, 146);
    ++records;
  }
  f.close();
  setDisk(nullptr);
  EXPECT_TRUE(f.lostWrite());
  EXPECT_LT(records, 2000);
}

TEST(RecordFile, AFailedCloseIsALostWrite) {
  TempDir dir;
  writeBytes(dir / "L.DIR", pattern(146));
  FaultDisk faults;
  // The write itself succeeds here; only the close reports an error.
  faults.failAt(FaultDisk::kClose, 1);
  setDisk(&faults);
  RecordFile f;
  f.openForUpdate(files(), dir / "L.DIR");
  uint8_t rec[146];
  f.readRecord(rec, 146);
  rec[81] ^= 1;
  f.seekTo(0);
  f.writeRecord(rec, 146);
  f.close();
  setDisk(nullptr);
  EXPECT_TRUE(f.lostWrite());
}

TEST(RecordFile, AReadErrorIsAConditionOfItsOwn) {
  TempDir dir;
  writeBytes(dir / "R.DAT", pattern(100));
  FaultDisk faults;
  // Sticky, because a failed read-ahead is followed by a second try for the record alone, and that
  // must fail too.
  faults.failAt(FaultDisk::kRead, 1, true);
  setDisk(&faults);
  RecordFile f;
  f.openForReading(files(), dir / "R.DAT");
  uint8_t buf[10];
  f.readRecord(buf, 10);
  setDisk(nullptr);
  // A read error ends a read loop as the end of the file does; readError() tells the two apart.
  EXPECT_TRUE(f.atEnd());
  EXPECT_TRUE(f.failed());
  EXPECT_TRUE(f.readError());
  EXPECT_FALSE(f.lostWrite());
}

TEST(RecordFile, AFailedReadAheadCountsOnlyWhenTheRecordNeedsItsBytes) {
  TempDir dir;
  writeBytes(dir / "R.DAT", pattern(100));
  FaultDisk faults;
  faults.failAt(FaultDisk::kRead, 1);  // the read-ahead fails, the record alone is read again
  setDisk(&faults);
  RecordFile f;
  f.openForReading(files(), dir / "R.DAT");
  uint8_t buf[10];
  f.readRecord(buf, 10);
  setDisk(nullptr);
  EXPECT_FALSE(f.atEnd());
  EXPECT_FALSE(f.readError());
  const Bytes all = pattern(100);
  EXPECT_EQ(Bytes(buf, buf + 10), Bytes(all.begin(), all.begin() + 10));
}

// Before a window's changes go down, each write's range is read again:
// another program's change to a byte about to be written (a changed byte,
// or an unchanged one between changes that go down as one write) stops
// the whole window; a change to a byte this run does not write does not.
TEST(RecordFile, TheCheckCoversEveryByteWrittenAndNoOther) {
#ifdef _WIN32
  {
    // Windows shares a file the run holds for update for reading only: no
    // other program can change its bytes meanwhile.
    TempDir dir;
    writeBytes(dir / "B.BRD", pattern(1000));
    RecordFile f;
    f.openForUpdate(files(), dir / "B.BRD");
    ASSERT_FALSE(f.broken());
    std::FILE* other = std::fopen((dir / "B.BRD").c_str(), "r+b");
    EXPECT_EQ(other, nullptr);
    if (other) std::fclose(other);
    std::FILE* reader = std::fopen((dir / "B.BRD").c_str(), "rb");
    EXPECT_NE(reader, nullptr);
    if (reader) std::fclose(reader);
    // The cases below need another program to write meanwhile, which the sharing mode prevents.
    return;
  }
#endif
  struct Case {
    const char* what;
    std::vector<size_t> ours;  // 8-byte records whose first byte this run changes, in this order
    long other;                // the byte another program changes meanwhile, or -1
    bool conflict;
  };
  // Nearby changes go down as one write: the gap from 10 to 5000 is bridged, so byte 3000 is
  // covered, while the gap from 10 to 40000 is not, so byte 20000 is free. With {10}, byte 11 is
  // written back unchanged and lies outside the range.
  const Case cases[] = {
      {"nobody else", {10, 5000, 40000}, -1, false},
      {"a byte far from every write", {10, 40000}, 20000, false},
      {"a byte just after a changed one", {10}, 11, false},
      {"the changed byte itself", {10}, 10, true},
      {"a byte between changes written as one", {10, 5000}, 3000, true},
      {"an unchanged byte inside one changed range", {10, 14}, 12, true},
      {"written backwards, nobody else", {5000, 10, 40000}, -1, false},
      {"written backwards, a byte between", {5000, 10}, 3000, true},
      {"written backwards, an unchanged byte inside one range", {14, 10}, 12, true},
      {"written backwards, a changed byte", {14, 10}, 14, true},
      {"written backwards, a byte far away", {40000, 5000, 10}, 20000, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir / "B.BRD";
    writeBytes(path, pattern(100000));
    RecordFile f;
    f.openForUpdate(files(), path);
    uint8_t rec[8];
    f.readRecord(rec, 8);  // the window: the first 64 KiB
    for (size_t at : c.ours) {
      f.seekTo(static_cast<int64_t>(at));
      f.readRecord(rec, 8);
      rec[0] ^= 0xFF;
      f.seekTo(static_cast<int64_t>(at));
      f.writeRecord(rec, 8);
    }
    Bytes expected = pattern(100000);
    if (c.other >= 0) {
      Bytes now = readBytes(path);
      // This mask differs from the 0xFF used for our own changes, so when both hit byte 10 the
      // result shows whose value survived.
      now[static_cast<size_t>(c.other)] ^= 0x5A;
      writeBytes(path, now);
      expected[static_cast<size_t>(c.other)] ^= 0x5A;
    }
    f.close();
    EXPECT_EQ(f.changedElsewhere(), c.conflict) << c.what;
    // After a conflict none of our changes may be in the file, not even those far from the
    // disputed byte.
    if (!c.conflict)
      for (size_t at : c.ours) expected[at] ^= 0xFF;
    EXPECT_EQ(readBytes(path), expected) << c.what;
  }
}

TEST(RecordFile, ASequentialWalkTakesFewSystemCalls) {
  TempDir dir;
  writeBytes(dir / "L.DIR", pattern(146 * 1000));
  // With no failAt() call this disk only counts.
  FaultDisk counter;
  setDisk(&counter);
  {
    // The inner scope ends f before the disk is reset, so whatever its destructor still does is
    // counted too.
    RecordFile f;
    f.openForUpdate(files(), dir / "L.DIR");
    uint8_t rec[146];
    for (int k = 0;; ++k) {
      f.readRecord(rec, 146);
      if (f.atEnd()) break;
      rec[81] ^= 1;
      f.seekTo(146 * k);
      f.writeRecord(rec, 146);
    }
  }
  setDisk(nullptr);
  // Three windows: each read once, and read again just before its changes
  // are written; then the read that finds the end.
  EXPECT_LE(counter.count(FaultDisk::kRead), 8);
  // The changed bytes lie 146 apart, near enough to be joined, so a window needs about one write.
  EXPECT_LE(counter.count(FaultDisk::kWrite), 5);
}

TEST(RecordFile, DryRunWritesNothingAndCreatesNothing) {
  TempDir dir;
  writeBytes(dir / "L.DIR", pattern(146 * 1000));
  // Reads reach the real files through the system disk, while changes stay in dry.
  DryRunDisk dry(&systemDisk());
  setDisk(&dry);
  {
    RecordFile f;
    f.openForUpdate(files(), dir / "L.DIR");
    uint8_t rec[146];
    f.readRecord(rec, 146);
    std::memset(rec, 0x77, 146);
    f.seekTo(0);
    f.writeRecord(rec, 146);
    f.seekTo(146 * 900);  // the window moves away and back
    f.readRecord(rec, 146);
    f.seekTo(0);
    f.readRecord(rec, 146);
    // The real file still holds the pattern, so the dry disk has to give back what was written to
    // it once the window has moved.
    EXPECT_EQ(Bytes(rec, rec + 146), Bytes(146, 0x77));
    RecordFile g;
    // Creation is pretended: the open succeeds and the file reads as empty, though none appears in
    // the folder.
    g.openForUpdate(files(), dir / "NEW.DIR");
    EXPECT_FALSE(g.broken());
    g.readRecord(rec, 146);
    EXPECT_TRUE(g.atEnd());
    RecordFile h;
    // A missing folder must fail here as it does in a real run.
    h.openForUpdate(files(), dir / "nodir/NEW.DIR");
    EXPECT_TRUE(h.broken());
  }
  setDisk(nullptr);
  EXPECT_TRUE(dry.wouldChange());
  EXPECT_EQ(readBytes(dir / "L.DIR"), pattern(146 * 1000));
  EXPECT_FALSE(fileExists(dir / "NEW.DIR"));
}

}  // namespace
