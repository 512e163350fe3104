// Little-endian numbers, as the host's records and the undo journal keep
// them: the one place where bytes become numbers and back.
#ifndef COMMON_CODING_H
#define COMMON_CODING_H

#include <cstdint>
#include <vector>

inline uint16_t decodeLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t decodeLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t decodeLe64(const uint8_t* p) {
  return static_cast<uint64_t>(decodeLe32(p)) | static_cast<uint64_t>(decodeLe32(p + 4)) << 32;
}
inline void encodeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void appendLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void appendLe64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

#endif  // COMMON_CODING_H
