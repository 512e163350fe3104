/*
 * Picks the user option and its number out of command-line words, checking the range digit by
 * digit so that value cannot overflow.
 */
#include "common/arguments.h"

#include "common/host_text.h"

bool isUserOption(const char* word) {
  return word[0] == '/' && foldLetter(static_cast<unsigned char>(word[1])) == 'U';
}

int32_t readUserNumber(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10u + static_cast<uint64_t>(*text - '0');
    if (value > limit) return 0;  // further digits only make it larger
  }
  // 2147483648 does not fit a positive int32_t, so that one value is returned directly and not
  // negated.
  if (negative) return value == limit ? INT32_MIN : -static_cast<int32_t>(value);
  return static_cast<int32_t>(value);
}
