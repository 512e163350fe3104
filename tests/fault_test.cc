// Every open, read, write and close of a run made to fail in turn, through
// the disk seam: each run ends with a fatal message or completes, never
// hangs or crashes, and never claims "run complete" after a lost write.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "file_base_tool/file_tool.h"
#include "message_base_tool/message_tool.h"
#include "tests/fault_disk.h"
#include "tests/repair_checks.h"
#include "tests/test_support.h"

namespace {

// Two listings of 1,200 records (more than one read window) and two
// message bases of 400 messages, all with repairs throughout.
void writeTree(const std::string& root) {
  const Bytes listing = mixedListing(1200), base = mixedBase(400);
  BbsTree(root)
      .users({"Sysop", "John Doe", "Mary Smith"})
      .fileArea("One", "ONE", listing)
      .fileArea("Two", "TWO", listing)
      .board("Mail", "EMAIL", base)
      .board("Chat", "CHAT", base)
      .write();
}

using Runner = int (*)(int, char**);

// Fault points run and held, for the summary line.
int gPointsHeld = 0;
int gPointsBroken = 0;

int failedParts() {
  const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
  return n;
}

// The listing and message files of a tree (STATUS.DAT names the tree's own
// directory, so trees in different places differ there).
Tree repairedFiles(const Tree& tree) {
  Tree out;
  for (const auto& kv : tree) {
    const std::string& p = kv.first;
    if (p.size() > 4 && (p.substr(p.size() - 4) == ".DIR" || p.substr(p.size() - 4) == ".BRD")) out.insert(kv);
  }
  return out;
}

// Runs a program's whole run in a child with the given fault; the child
// reports the operation counts after its output.
// The child's operation counts, in memory shared with it: a run ends the
// process itself.
int* sharedCounts() {
  static int* counts = static_cast<int*>(
      ::mmap(nullptr, sizeof(int) * FaultDisk::kOps, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  return counts;
}

RunResult runWithFault(Runner runner, const std::string& root, FaultDisk::Op op, int n) {
  std::memset(sharedCounts(), 0, sizeof(int) * FaultDisk::kOps);
  RunResult result = runInChild([&] {
    ::setenv("BBS", (root + "/bbs").c_str(), 1);
    ::setenv("BBS_CONSOLE", "cp437", 1);
    static FaultDisk faults;
    faults.useCounts(sharedCounts());
    faults.failAt(op, n);
    setDisk(&faults);
    char name[] = "prog", all[] = "*ALL*", def[] = "/U1";
    char* argv[] = {name, all, def, nullptr};
    return runner(runner == runQuorel ? 3 : 2, argv);
  });
  char counts[64];
  std::snprintf(counts, sizeof counts, "\nCOUNTS %d %d %d %d %d\n", sharedCounts()[0], sharedCounts()[1],
                sharedCounts()[2], sharedCounts()[3], sharedCounts()[4]);
  result.out += counts;
  return result;
}

int countOf(const std::string& out, FaultDisk::Op op) {
  size_t at = out.rfind("COUNTS ");
  if (at == std::string::npos) return 0;
  int c[5] = {};
  std::sscanf(out.c_str() + at, "COUNTS %d %d %d %d %d", &c[0], &c[1], &c[2], &c[3], &c[4]);
  return c[op];
}

void faultEveryPoint(Runner runner, const char* what) {
  TempDir clean;
  writeTree(clean.path());
  RunResult good = runWithFault(runner, clean.path(), FaultDisk::kOpen, 0);
  ASSERT_EQ(good.status, 0) << what;
  const Tree repaired = repairedFiles(snapshot(clean.path()));
  int totals[FaultDisk::kOps], allPoints = 0;
  for (int op = 0; op < FaultDisk::kOps; ++op) {
    totals[op] = countOf(good.out, static_cast<FaultDisk::Op>(op));
    ASSERT_GT(totals[op], 0) << what << " op " << op;
    allPoints += totals[op];
  }
  Progress progress(static_cast<unsigned>(allPoints), "fault points", std::string(what) + ": ");
  int points = 0;
  for (int op = 0; op < FaultDisk::kOps; ++op) {
    for (int n = 1; n <= totals[op]; ++n) {
      const int failuresBefore = failedParts();
      TempDir dir;
      writeTree(dir.path());
      const Tree before = snapshot(dir.path());
      RunResult r = runWithFault(runner, dir.path(), static_cast<FaultDisk::Op>(op), n);
      std::string where = std::string(what) + " op " + std::to_string(op) + " #" + std::to_string(n);
      ++points;
      ASSERT_EQ(r.signal, 0) << where;
      bool complete = r.out.find("run complete") != std::string::npos;
      // Only written files are synced: a failing sync is always a lost write.
      if (op == FaultDisk::kSync) {
        EXPECT_FALSE(complete) << where;
      }
      if (op == FaultDisk::kWrite || op == FaultDisk::kClose || op == FaultDisk::kSync) {
        // Closes of files only read may fail harmlessly; a lost write never.
        bool same = repairedFiles(snapshot(dir.path())) == repaired;
        if (complete) EXPECT_TRUE(same) << where;
        else EXPECT_NE(r.out.find("Could not write "), std::string::npos) << where;
      }
      if (complete) {
        EXPECT_EQ(r.status, 0) << where;
      } else {
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_NE(r.out.find("\x1b[0;1;5;31m"), std::string::npos) << where;
      }
      expectOnlyRepairsChanged(before, snapshot(dir.path()));
      (failedParts() == failuresBefore ? gPointsHeld : gPointsBroken)++;
      progress.caseDone();
    }
  }
  progress.finish();
  std::printf("%s: %d fault points\n", what, points);
}

TEST(FaultInjection, QuorelEveryPoint) { faultEveryPoint(runQuorel, "quorel"); }
TEST(FaultInjection, HalvorneEveryPoint) { faultEveryPoint(runHalvorne, "halvorne"); }

TEST(FaultInjection, AWriteFailingMidListingEndsWithCouldNotWrite) {
  TempDir dir;
  writeTree(dir.path());
  // The first write of the run is the first listing's first flush.
  RunResult r = runWithFault(runQuorel, dir.path(), FaultDisk::kWrite, 1);
  EXPECT_EQ(r.status, 1);
  std::string msg = "\n  \x1b[0;1;5;31mCould not write " + dir.path() + "/bbs/data/ONE.DIR\x1b[0m\n";
  EXPECT_NE(r.out.find(msg), std::string::npos) << visible(r.out);
  EXPECT_EQ(r.out.find("run complete"), std::string::npos);
}

TEST(FaultInjection, AFailingCloseOfAMessageBaseEndsWithCouldNotWrite) {
  TempDir again;
  writeTree(again.path());
  // Closes: STATUS.DAT, USER.LST, BOARDS.DAT (the look at the areas
  // before the walk), then EMAIL.BRD.
  RunResult r = runWithFault(runHalvorne, again.path(), FaultDisk::kClose, 4);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Could not write " + again.path() + "/bbs/msgs/EMAIL.BRD"), std::string::npos)
      << visible(r.out);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  if (gPointsHeld + gPointsBroken > 0) {
    std::printf("every open, read, write and close of a run failed in turn\n");
    std::printf("%d passed, %d failed\n", gPointsHeld, gPointsBroken);
  }
  return status;
}
