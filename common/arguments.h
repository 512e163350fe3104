// The pieces of the command lines that both repair programs read the same
// way.
#ifndef COMMON_ARGUMENTS_H
#define COMMON_ARGUMENTS_H

#include <cstdint>

// Whether a word is the /U option (a slash, then U or u).
bool isUserOption(const char* word);
// The number after /U: blanks skipped, one optional sign, decimal digits up
// to the first non-digit; no digits read as 0.  A value that does not fit
// a signed 32-bit number reads as 0, which no user has.
int32_t readUserNumber(const char* text);

#endif  // COMMON_ARGUMENTS_H
