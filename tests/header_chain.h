// The message headers of a message file, found the way the host finds them:
// each next header lies right after the text of the one before.
#ifndef TESTS_HEADER_CHAIN_H
#define TESTS_HEADER_CHAIN_H

#include <cstddef>
#include <cstdint>
#include <vector>

// Start offsets of the whole 344-byte headers on a file's textLength chain.
inline std::vector<size_t> headerChain(const std::vector<uint8_t>& file) {
  std::vector<size_t> starts;
  for (size_t pos = 0; pos + 344 <= file.size(); pos += 344 + (file[pos + 4] | (file[pos + 5] << 8)))
    starts.push_back(pos);
  return starts;
}

#endif  // TESTS_HEADER_CHAIN_H
