// What a power cut leaves, as fixed cases: a real repair run with an undo
// journal on a small BBS, then its files made as a cut may leave them, then
// the built bbs-undo, which must give back the BBS before the run, byte for
// byte.
//   - A data write torn at a 4 KiB page: a changed range holds its new
//     bytes before the page boundary and its old ones after it (or the
//     other way round).
//   - The journal's last write (the entries of the last window, whose
//     data never reached its file) cut: its head landed and the file ends
//     there; its head landed and zeros follow to its end; zeros, then its
//     tail.  Every earlier window is undone, with the note that the last
//     entry never reached a file.
// bbs-undo refuses the torn range and the journals with zeros today; those
// cases stay disabled until it takes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "file_base_tool/file_tool.h"
#include "tests/powerloss_disk.h"
#include "tests/test_support.h"
#include "tests/undo_checks.h"

namespace {

// The lines of `bbs-undo --list` for a journal whose header is whole.
std::vector<std::string> listedChanges(const std::string& journal) {
  RunResult r = runUndo({"--list", journal});
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The offset of a listed range ("path offset: old -> new").
long long listedOffset(const std::string& line) {
  const size_t colon = line.rfind(": ");
  const size_t space = line.rfind(' ', colon - 1);
  return std::atoll(line.c_str() + space + 1);
}

struct TornCase {
  const char* name;
  bool headNew;  // the byte before the page boundary new, the one after old; else the other way round
};

void PrintTo(const TornCase& c, std::ostream* os) { *os << c.name; }

class TornRange : public ::testing::TestWithParam<TornCase> {};

// A message header placed so that the first party's user number (bytes 9
// and 10 of the header) straddles offset 4096: both bytes change, from
// 0x0305 to John Doe's #2.
TEST_P(TornRange, IsUndoneToTheByte) {
  TempDir dir;
  BbsTree tree(dir.path());
  const std::string bbs = tree.bbs, msgs = tree.msgs, journal = dir / "chat.undo";
  const Bytes first = message({"Mary Smith", 9, 0}, {"Sysop", 1, 0}, std::string(4086 - 344, 't'));
  ASSERT_EQ(first.size(), 4086u);
  tree.users({"Sysop", "John Doe", "Mary Smith"})
      .board("Chat", "CHAT",
             concat({first, message({"John Doe", 0x0305, 0}, {"Sysop", 1, 0}, "hello"),
                     message({"Sysop", 3, 0}, {"Mary Smith", 3, 0}, "bye")}))
      .write();
  const Tree before = snapshot(bbs);
  RunResult run = runProgram(kHalvorne, {"*ALL*"}, {{"BBS", bbs}, {"BBS_CONSOLE", "cp437"}, {"BBS_UNDO", journal}});
  ASSERT_EQ(run.status, 0) << visible(run.out) << run.err;
  Bytes chat = readBytes(msgs + "CHAT.BRD");
  const Bytes& old = before.at("msgs/CHAT.BRD");
  ASSERT_EQ(chat[4095], 0x02);
  ASSERT_EQ(chat[4096], 0x00);
  ASSERT_EQ(old[4095], 0x05);
  ASSERT_EQ(old[4096], 0x03);
  const size_t ranges = listedChanges(journal).size();

  // The page after the boundary (or before it) never reached the disk.
  if (GetParam().headNew) chat[4096] = old[4096];
  else chat[4095] = old[4095];
  writeBytes(msgs + "CHAT.BRD", chat);
  EXPECT_EQ(expectUndoRestores(bbs, before, journal), restoredLine(static_cast<int>(ranges), 1, 0));
}

INSTANTIATE_TEST_SUITE_P(PowerCut, TornRange,
                         ::testing::Values(TornCase{"HeadNewTailOld", true}, TornCase{"HeadOldTailNew", false}),
                         [](const ::testing::TestParamInfo<TornCase>& info) { return std::string(info.param.name); });

// The listing: 600 records (two windows), every uploader number wrong.
Bytes twoWindowListing() {
  const std::vector<std::string> names = {"Sysop", "John Doe", "Mary Smith"};
  Bytes b = listingHeader(600);
  for (int i = 0; i < 600; ++i) {
    Bytes r = listingRec("F" + std::to_string(i) + ".ZIP", 9, names[static_cast<size_t>(i) % 3]);
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

// Records quorel's run with a journal, then lays out the cut: every data
// write of the earlier windows landed, the last window's journal write
// (the last journal write a data write follows) torn at its middle sector
// boundary in the given shape, nothing after it.
void expectCutJournalUndone(Shape shape) {
  TempDir dir;
  const std::string root = dir.path(), journal = root + "/run.undo";
  BbsTree tree(root);
  const std::string bbs = tree.bbs, data = tree.data;
  tree.withoutMessageFolder()
      .users({"Sysop", "John Doe", "Mary Smith"})
      .fileArea("General", "GENERAL", twoWindowListing())
      .write();
  const Tree before = snapshot(root), beforeBbs = snapshot(bbs);
  RunResult run = runInProcess(runQuorel, {"quorel", "*ALL*", "/U1", "/I"}, root, journal, dir / "ops.log");
  ASSERT_EQ(run.status, 0) << visible(run.out) << run.err;
  const std::vector<DiskOp> ops = readDiskLog(dir / "ops.log");
  const Tree finished = snapshot(root);
  writeBytes(dir / "whole.undo", finished.at("run.undo"));

  size_t cut = 0;  // just after the last window's journal write
  for (size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].kind != DiskOp::kWrite || ops[i].path != journal) continue;
    for (size_t k = i + 1; k < ops.size(); ++k)
      if (ops[k].kind == DiskOp::kWrite && ops[k].path != journal) cut = i + 1;
  }
  ASSERT_GT(cut, 0u);
  int64_t lastWindowAt = -1;  // where the last window's data begins
  for (size_t k = cut; k < ops.size() && lastWindowAt < 0; ++k)
    if (ops[k].kind == DiskOp::kWrite && ops[k].path != journal) lastWindowAt = ops[k].offset;
  int earlierRanges = 0;
  for (const std::string& line : listedChanges(dir / "whole.undo"))
    if (listedOffset(line) < lastWindowAt) ++earlierRanges;
  ASSERT_GT(earlierRanges, 0);

  CrashReplay replay(before, ops, root, CrashModel{512, false});
  replay.advanceTo(cut);
  std::vector<WriteChoice> choices(replay.pending().size(), WriteChoice{Shape::kWhole, 0});
  ASSERT_EQ(replay.pending().back(), cut - 1);
  const std::vector<int64_t> tears = replay.allTearPoints(cut - 1);
  ASSERT_GE(tears.size(), 2u) << "the last window's entries span too few sectors";
  choices.back() = WriteChoice{shape, tears[tears.size() / 2]};
  Tree onDisk = finished;
  writeState(root, replay.layOut(choices), &onDisk);
  ASSERT_NE(snapshot(bbs), beforeBbs) << "the earlier windows are not in the file";

  const std::string out = expectUndoRestores(bbs, beforeBbs, journal);
  EXPECT_EQ(out, std::string(kIncompleteNote) + restoredLine(earlierRanges, 1, 0));
}

TEST(PowerCut, JournalWhoseLastWriteLandedOnlyInItsHeadIsUndone) { expectCutJournalUndone(Shape::kHeadOnly); }
TEST(PowerCut, JournalWhoseLastWriteLandedInItsHeadWithZerosAfterIsUndone) {
  expectCutJournalUndone(Shape::kHeadNew);
}
TEST(PowerCut, JournalWhoseLastWriteLandedInItsTailWithZerosBeforeIsUndone) {
  expectCutJournalUndone(Shape::kTailNew);
}

}  // namespace
