// The length-prefixed string conversions: nothing is read past the length
// (the source is exactly 1 + L bytes, so AddressSanitizer sees any such
// read), the plain text holds no colour lead byte and is at most L long,
// and the conversion back writes only positions 0 to n.
#include <cstring>
#include <vector>

#include "common/host_text.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t capacity = data[0];
  const uint8_t* rest = data + 1;
  size_t restSize = size - 1;

  size_t length = std::min<size_t>(rest[0], restSize - 1);
  std::vector<uint8_t> source(rest, rest + 1 + length);
  source[0] = static_cast<uint8_t>(length);
  const char* plain = plainFromLenString(source.data());
  size_t n = std::strlen(plain);
  FUZZ_CHECK(n <= length, "plain text longer than its source");
  FUZZ_CHECK(std::memchr(plain, 3, n) == nullptr && std::memchr(plain, '^', n) == nullptr, "a lead byte survived");

  // A field of the given capacity: exactly capacity + 1 bytes are there.
  std::vector<uint8_t> field(rest, rest + std::min(restSize, capacity + 1));
  field.resize(capacity + 1, 0);
  const char* fromField = plainFromField(field.data(), capacity);
  FUZZ_CHECK(std::strlen(fromField) <= capacity, "field text past its capacity");

  // lenStringFromPlain on the input as text, with a guard after it.
  std::vector<char> text(rest, rest + restSize);
  text.push_back(0);
  size_t textLength = std::strlen(text.data());
  std::vector<char> buffer(text.begin(), text.begin() + static_cast<long>(textLength) + 1);
  buffer.push_back('#');
  lenStringFromPlain(buffer.data());
  size_t stored = std::min<size_t>(textLength, 255);
  FUZZ_CHECK(static_cast<uint8_t>(buffer[0]) == stored, "wrong length byte");
  FUZZ_CHECK(std::memcmp(buffer.data() + 1, text.data(), stored) == 0, "characters moved wrongly");
  for (size_t i = stored + 1; i < buffer.size(); ++i)
    FUZZ_CHECK(buffer[i] == (i < textLength + 1 ? text[i] : '#'), "a byte past position n was written");
  bool leadFree = std::memchr(text.data(), 3, textLength) == nullptr && std::memchr(text.data(), '^', textLength) == nullptr;
  if (leadFree && textLength <= 255)
    FUZZ_CHECK(std::string(plainFromLenString(buffer.data())) == std::string(text.data()), "round trip");
  return 0;
}
