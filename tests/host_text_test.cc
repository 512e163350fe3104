// Length-prefixed strings and colour codes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/host_text.h"

namespace {

// One byte holds the length, so a body may have at most 255 bytes; 256 would wrap to a length of
// 0.
std::string lenString(const std::string& body) {
  return std::string(1, static_cast<char>(body.size())) + body;
}

struct PlainCase {
  const char* what;
  std::string source;  // length byte first
  std::string plain;
};

// A colour code is a lead byte, caret or 3, and the byte after it, both dropped whatever the
// second one is. That is why ^^A gives A: the second caret is used up as the code. Bodies with a
// zero byte need an explicit size, or the literal would end there.
TEST(PlainFromLenString, Cases) {
  const PlainCase cases[] = {
      {"empty", lenString(""), ""},
      {"caret colour code", lenString("^3Welcome"), "Welcome"},
      {"byte 3 colour code", lenString(std::string("\x03\x05X", 3)), "X"},
      {"double caret", lenString("^^A"), "A"},
      {"bytes from 128 up kept", lenString("\xC4\xFE"), "\xC4\xFE"},
      {"colour codes in the middle", lenString("Jo^1hn ^2Doe"), "John Doe"},
      {"zero byte ends the plain text", lenString(std::string("ab\0cd", 5)), "ab"},
  };
  for (const PlainCase& c : cases) {
    EXPECT_EQ(std::string(plainFromLenString(c.source.data())), c.plain) << c.what;
  }
}

TEST(PlainFromLenString, LeadByteInLastPositionIsDroppedAndNothingPastLIsRead) {
  // L = 5: H e l l ^ ; the byte after position 5 must not be read, so it is
  // poisoned: a read of it would copy 'Z'.
  const char src[] = {5, 'H', 'e', 'l', 'l', '^', 'Z', 'Z'};
  EXPECT_STREQ(plainFromLenString(src), "Hell");
}

TEST(PlainFromLenString, LongTextsFillTheScratchBuffer) {
  std::string body200(200, 'x');
  EXPECT_EQ(std::string(plainFromLenString(lenString(body200).data())), body200);
  std::string body255(255, 'y');
  // The result lies in the scratch buffer, so it outlives the temporary source string. At the
  // longest length the terminator sits at index 255, which takes 256 bytes.
  char* out = plainFromLenString(lenString(body255).data());
  EXPECT_EQ(std::strlen(out), 255u);
  EXPECT_EQ(out[255], '\0');
}

// A result is good only until the next call: here the first pointer reads "second" afterwards.
// Callers that need two names at once must copy the first.
TEST(PlainFromLenString, EveryCallOverwritesTheSameBuffer) {
  std::string a = lenString("first"), b = lenString("second");
  char* one = plainFromLenString(a.data());
  char* two = plainFromLenString(b.data());
  EXPECT_EQ(one, two);
  EXPECT_STREQ(one, "second");
}

// The second argument is the field's size without its length byte. A length of 60 is cut to 7,
// while a length of 2 within a field of 3 stands and the '!' is left out.
TEST(PlainFromField, ALengthBytePastTheFieldIsCutAtItsEnd) {
  char field[8] = {60, 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
  EXPECT_STREQ(plainFromField(field, 7), "abcdefg");
  char shortField[4] = {2, 'h', 'i', '!'};
  EXPECT_STREQ(plainFromField(shortField, 3), "hi");
}

// The text moves up one place to make room for the length, and its last letter takes the
// terminator's place, so no byte beyond the original string is touched.
TEST(LenStringFromPlain, ConvertsInPlaceWritingOnlyPositionsZeroToN) {
  char buf[8] = {'S', 'y', 's', 'o', 'p', 0, '#', '#'};
  EXPECT_EQ(lenStringFromPlain(buf), buf);
  EXPECT_EQ(std::string(buf, 8), std::string("\x05Sysop##", 8));

  char empty[2] = {0, '#'};
  lenStringFromPlain(empty);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(empty[1], '#');
}

TEST(LenStringFromPlain, LongTextIsCutTo255) {
  std::string s(300, 'q');
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back(0);
  lenStringFromPlain(buf.data());
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 255);
  EXPECT_EQ(std::string(buf.data() + 1, 255), std::string(255, 'q'));
}

// The vector is exactly the text and its terminator, which is all the room the conversion needs.
// 255 is the longest text that comes back whole.
TEST(LenStringFromPlain, RoundTrip) {
  for (const std::string& s : {std::string("John Doe"), std::string(), std::string(255, 'z')}) {
    std::vector<char> buf(s.begin(), s.end());
    buf.push_back(0);
    lenStringFromPlain(buf.data());
    EXPECT_EQ(std::string(plainFromLenString(buf.data())), s);
  }
}

TEST(EqualIgnoringCase, FoldsOnlyAToZ) {
  EXPECT_TRUE(equalIgnoringCase("Sysop", "SYSOP"));
  // These pairs differ only in bit 0x20, as upper and lower case letters do, so folding by that
  // bit alone would wrongly match them.
  EXPECT_FALSE(equalIgnoringCase("\xE4", "\xC4"));  // no folding above 127
  EXPECT_FALSE(equalIgnoringCase("[", "{"));         // nor of other ASCII punctuation
  EXPECT_FALSE(equalIgnoringCase("ab", "abc"));
}

}  // namespace
