// Halvorne's walk over a message file from the input, through the
// in-memory file system: the run completes, the file keeps its length,
// only the anonymous and user number bytes of both parties of the headers
// on the textLength chain change, the EMAIL base has every anonymous byte
// of those headers at 0, and a second run changes nothing more.
//
// Input: one byte (bit 0: the area by its tag), then the message file,
// used as both EMAIL.BRD and GENERAL.BRD.
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "tests/header_chain.h"

namespace {

void checkBase(const memfs::Bytes& before, const memfs::Bytes& after, bool email) {
  FUZZ_CHECK(after.size() == before.size(), "a message file changed its length");
  std::vector<bool> allowed(before.size(), false);
  for (size_t h : headerChain(before)) {
    for (size_t o : {8, 9, 10, 130, 131, 132}) allowed[h + o] = true;
    if (email) FUZZ_CHECK(after[h + 8] == 0 && after[h + 130] == 0, "EMAIL header still anonymous");
  }
  for (size_t i = 0; i < after.size(); ++i)
    if (after[i] != before[i]) FUZZ_CHECK(allowed[i], "byte " + std::to_string(i) + " changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool byTag = data[0] & 1;
  const memfs::Bytes base(data + 1, data + size);
  memfs::reset();
  addBaseTree();
  memfs::Bytes boards = lenField(223, 0, "Mail");
  boards = lenField(223, 41, "EMAIL", boards);
  memfs::Bytes general = lenField(223, 0, "General");
  general = lenField(223, 41, "GENERAL", general);
  boards.insert(boards.end(), general.begin(), general.end());
  memfs::addFile("/bbs/data/BOARDS.DAT", boards);
  memfs::addFile("/bbs/msgs/EMAIL.BRD", base);
  memfs::addFile("/bbs/msgs/GENERAL.BRD", base);
  const std::vector<std::string> args = {byTag ? "email" : "*ALL*"};

  int status = runProgram(false, args);
  FUZZ_CHECK(status == 0, "the run did not complete: " + memfs::output);
  checkBase(base, memfs::files["/bbs/msgs/EMAIL.BRD"], true);
  checkBase(base, memfs::files["/bbs/msgs/GENERAL.BRD"], false);
  const auto repaired = memfs::files;
  status = runProgram(false, args);
  FUZZ_CHECK(status == 0, "the second run did not complete");
  FUZZ_CHECK(memfs::files == repaired, "the second run changed a file");
  FUZZ_CHECK(memfs::output.find("Reassigned \x1b[33m0 ") != std::string::npos, "the second run reassigned");
  return 0;
}
