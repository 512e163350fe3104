// What the fuzz targets share: a check that aborts with a message, a small
// BBS in memory, and a run of either program that comes back however the
// program ends.
#ifndef FUZZ_HARNESS_H
#define FUZZ_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/memory_platform.h"

#define FUZZ_CHECK(cond, what)                                    \
  do {                                                            \
    if (!(cond)) fuzzFailed(__FILE__, __LINE__, #cond, (what));   \
  } while (0)

[[noreturn]] void fuzzFailed(const char* file, int line, const char* cond, const std::string& what);

// STATUS.DAT naming /bbs/data/ and /bbs/msgs/, and a USER.LST of a few
// users with distinct names.
void addBaseTree();

// Runs a program's whole run with the given arguments; returns its exit
// status (0 for a completed run).
int runProgram(bool quorel, const std::vector<std::string>& args);

// Record images.
memfs::Bytes lenField(size_t size, size_t offset, const std::string& text, memfs::Bytes rec = {});

#endif  // FUZZ_HARNESS_H
