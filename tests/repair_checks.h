// Checks shared by the repair tests: what a run may change in a tree.
#ifndef TESTS_REPAIR_CHECKS_H
#define TESTS_REPAIR_CHECKS_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/header_chain.h"
#include "tests/test_support.h"

// Whether the byte at offset of a file may be changed by a run.
using MayChange = std::function<bool(const std::string& path, const Bytes& before, size_t offset)>;

// Listing records (record 1 on): bytes 81 to 119.
inline bool listingByte(const std::string& path, const Bytes&, size_t offset) {
  size_t n = path.size();
  if (n < 4 || (path.substr(n - 4) != ".DIR" && path.substr(n - 4) != ".dir")) return false;
  return offset >= 146 && offset % 146 >= 81 && offset % 146 <= 119;
}

// Message headers, found by walking the textLength chain of the file as it
// was: the anonymous and userNumber bytes of both parties.
inline bool headerByte(const std::string& path, const Bytes& before, size_t offset) {
  size_t n = path.size();
  if (n < 4 || (path.substr(n - 4) != ".BRD" && path.substr(n - 4) != ".brd")) return false;
  for (size_t pos : headerChain(before)) {
    if (offset >= pos && offset < pos + 344) {
      size_t o = offset - pos;
      return (o >= 8 && o <= 10) || (o >= 130 && o <= 132);
    }
  }
  return false;
}

inline bool repairByte(const std::string& path, const Bytes& before, size_t offset) {
  return listingByte(path, before, offset) || headerByte(path, before, offset);
}

// What a run changed that it may not: a file that changed its length,
// disappeared or differs where mayChange does not allow it, or a new file
// that is not an empty listing or message file.  Empty when nothing.
inline std::string illegalChanges(const Tree& before, const Tree& after, const MayChange& mayChange = repairByte) {
  auto isListingOrBase = [](const std::string& p) {
    return p.size() > 4 && (p.substr(p.size() - 4) == ".DIR" || p.substr(p.size() - 4) == ".BRD");
  };
  for (const auto& kv : after) {
    auto it = before.find(kv.first);
    if (it == before.end()) {
      if (!isListingOrBase(kv.first) || !kv.second.empty()) return "new file " + kv.first;
      continue;
    }
    if (kv.second.size() != it->second.size()) return kv.first + " changed its length";
    for (size_t i = 0; i < kv.second.size(); ++i)
      if (kv.second[i] != it->second[i] && !mayChange(kv.first, it->second, i))
        return kv.first + " byte " + std::to_string(i) + " changed";
  }
  for (const auto& kv : before)
    if (!after.count(kv.first)) return kv.first + " disappeared";
  return std::string();
}

// No file changes its length; only bytes mayChange allows differ; the only
// new files are empty listing or message files.
inline void expectOnlyRepairsChanged(const Tree& before, const Tree& after,
                                     const MayChange& mayChange = repairByte) {
  EXPECT_EQ(illegalChanges(before, after, mayChange), "");
}

#endif  // TESTS_REPAIR_CHECKS_H
