// Running bbs-undo in the tests, and what an undo must leave behind.
#ifndef TESTS_UNDO_CHECKS_H
#define TESTS_UNDO_CHECKS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_support.h"

inline const char* bbsUndoPath() { return BBS_UNDO_PATH; }

// Runs the built bbs-undo with the given arguments.
inline RunResult runUndo(const std::vector<std::string>& args, const Env& env = {}, const std::string& cwd = "") {
  return runProgram(bbsUndoPath(), args, env, cwd);
}

// The success line of an undo.
inline std::string restoredLine(int ranges, int files, int removed) {
  return "Restored " + std::to_string(ranges) + (ranges == 1 ? " range in " : " ranges in ") + std::to_string(files) +
         (files == 1 ? " file; removed " : " files; removed ") + std::to_string(removed) +
         (removed == 1 ? " created file.\n" : " created files.\n");
}
const char kNothingToUndo[] = "Nothing to undo: the files already hold their old bytes.\n";
// The line after a refusal for other bytes.
const char kLaterRunHint[] = "A later repair over the same files? Undo its journal first (the newest first), then this one.\n";
const char kIncompleteNote[] = "Note: the journal's last entry is incomplete; its bytes never reached a file.\n";

// Undoes journal and expects the tree under root to equal before, byte for
// byte (the journal must lie outside root), with status 0; then a second
// undo that finds nothing to do and changes nothing.  Returns the first
// run's standard output.
inline std::string expectUndoRestores(const std::string& root, const Tree& before, const std::string& journal) {
  RunResult r = runUndo({journal});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(snapshot(root) == before) << "the undo left the tree other than it was";
  RunResult again = runUndo({journal});
  EXPECT_EQ(again.status, 0);
  std::string note = r.out.compare(0, sizeof kIncompleteNote - 1, kIncompleteNote) == 0 ? kIncompleteNote : "";
  EXPECT_EQ(again.out, note + kNothingToUndo);
  EXPECT_TRUE(snapshot(root) == before) << "the second undo changed the tree";
  return r.out;
}

#endif  // TESTS_UNDO_CHECKS_H
