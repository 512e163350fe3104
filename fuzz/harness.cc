/*
 * Builds a small BBS in the in-memory file system and runs either program on it inside the fuzzing
 * process. A run may return its status or leave by memfs::Exit, and runProgram turns both into a
 * plain return value. It empties the captured output before a run but not the files, so what one
 * run changes is there for the next until memfs::reset.
 */
#include "fuzz/harness.h"

#include <cstdio>
#include <cstdlib>

#include "common/window_buffer.h"
#include "file_base_tool/file_tool.h"
#include "message_base_tool/message_tool.h"

void fuzzFailed(const char* file, int line, const char* cond, const std::string& what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", file, line, cond, what.c_str());
  std::abort();
}

memfs::Bytes lenField(size_t size, size_t offset, const std::string& text, memfs::Bytes rec) {
  if (rec.empty()) rec.assign(size, 0);
  // The length is a single byte, so text may have at most 255 bytes, and rec must have room for it
  // after offset: "Bob" at 0 gives 3, B, o, b.
  rec[offset] = static_cast<uint8_t>(text.size());
  for (size_t i = 0; i < text.size(); ++i) rec[offset + 1 + i] = static_cast<uint8_t>(text[i]);
  return rec;
}

void addBaseTree() {
  memfs::Bytes status = lenField(5666, 0, "/bbs/data/");
  status = lenField(5666, 320, "/bbs/msgs/", status);
  memfs::addFile("/bbs/STATUS.DAT", status);
  memfs::Bytes users(2089, 0);
  for (const char* name : {"^3Sysop", "John Doe", "Mary Smith", "", "Bob"}) {
    memfs::Bytes rec = lenField(2089, 0, name);
    users.insert(users.end(), rec.begin(), rec.end());
  }
  memfs::addFile("/bbs/data/USER.LST", users);
  memfs::directories.insert("/bbs/msgs");
}

int runProgram(bool quorel, const std::vector<std::string>& args) {
  memfs::output.clear();
  memfs::environment["BBS"] = "/bbs";
  memfs::environment["BBS_CONSOLE"] = "cp437";
  memfs::environment["BBS_UNDO"] = "off";
  std::vector<std::string> words = {quorel ? "quorel" : "halvorne"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, which must not grow from here on.
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  int status;
  try {
    status = quorel ? runQuorel(static_cast<int>(words.size()), argv.data())
                    : runHalvorne(static_cast<int>(words.size()), argv.data());
  } catch (const memfs::Exit& e) {
    // The run's value is gone with the unwinding: everything it held with it.
    status = e.status;
  }
  releaseSpareWindows();
  return status;
}
