// Quorel's walk over a listing from the input, through the in-memory file
// system: the run ends with status 0 or 1, the listing keeps its length,
// only bytes 81 to 119 of file records change, and a second run changes
// nothing more.
//
// Input: one byte of options (bit 0 /I, bit 1 /U1, bit 2 the area by its
// tag), then the listing file.
#include <string>
#include <vector>

#include "fuzz/harness.h"

namespace {

const char kListing[] = "/bbs/data/AREA.DIR";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  const memfs::Bytes listing(data + 1, data + size);
  std::vector<std::string> args = {options & 4 ? "area" : "*ALL*"};
  if (options & 1) args.push_back("/I");
  if (options & 2) args.push_back("/U1");

  memfs::reset();
  addBaseTree();
  memfs::Bytes uploads = lenField(237, 0, "Area");
  uploads = lenField(237, 41, "AREA", uploads);
  memfs::Bytes own = lenField(237, 0, "Own");
  own = lenField(237, 41, "OWN", own);
  own = lenField(237, 54, "/bbs/own/", own);
  own[163] = 4;
  uploads.insert(uploads.end(), own.begin(), own.end());
  memfs::addFile("/bbs/data/UPLOADS.DAT", uploads);
  memfs::directories.insert("/bbs/own");
  memfs::addFile(kListing, listing);

  int status = runProgram(true, args);
  FUZZ_CHECK(status == 0 || status == 1, "exit status " + std::to_string(status));
  FUZZ_CHECK(status == 0, "this tree always completes: " + memfs::output);
  const memfs::Bytes& after = memfs::files[kListing];
  FUZZ_CHECK(after.size() == listing.size(), "the listing changed its length");
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i] != listing[i])
      FUZZ_CHECK(i >= 146 && i % 146 >= 81 && i % 146 <= 119, "byte " + std::to_string(i) + " changed");
  }
  if (!(options & 4)) {
    FUZZ_CHECK(memfs::files.count("/bbs/own/OWN.DIR") && memfs::files["/bbs/own/OWN.DIR"].empty(),
               "the missing listing was not created empty");
  }
  const memfs::Bytes repaired = after;
  status = runProgram(true, args);
  FUZZ_CHECK(status == 0, "the second run did not complete");
  FUZZ_CHECK(memfs::files[kListing] == repaired, "the second run changed the listing");
  FUZZ_CHECK(memfs::output.find("Reassigned \x1b[33m0 ") != std::string::npos, "the second run reassigned");
  return 0;
}
