// Quorel's command line and syntax screen.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/host_text.h"
#include "file_base_tool/file_tool.h"

// A macro rather than a constant, so that it joins the string literals around it at compile time.
#define RULE "\xC4"

int32_t defaultUserNumber = 0;

namespace {

// The number after /U: blanks skipped, one optional sign, decimal digits up
// to the first non-digit; no digits read as 0.  A value that does not fit
// a signed 32-bit number reads as 0, which no user has.
int32_t readUserNumber(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // The negative range reaches one further than the positive one, so the limit depends on the
  // sign.
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10u + static_cast<uint64_t>(*text - '0');
    // Testing after each digit keeps value at 21474836489 or less, so the 64-bit product cannot
    // wrap however many digits follow.
    if (value > limit) return 0;  // further digits only make it larger
  }
  // 2147483648 has no positive int32_t to negate, so INT32_MIN is returned directly.
  if (negative) return value == limit ? INT32_MIN : -static_cast<int32_t>(value);
  return static_cast<int32_t>(value);
}

}  // namespace

void printFileToolSyntax(RunContext&) {
  conWrite("\x1b[0;1;33mSyntax:\n");
  conWrite("\n");
  conWrite("\x1b[36mQUOREL \x1b[30m[\x1b[37mFile Base\x1b[30m] [\x1b[37m/Unn\x1b[30m] [\x1b[37m/I\x1b[30m]\n");
  conWrite("\n");
  conWrite("\x1b[37mFile Base \x1b[0;36m" RULE " \x1b[1;33mSpecifies which file base (area tag) to fix\n");
  // Cursor up one row and right 56 columns: the text above fills 55 columns, so this continues
  // that row after one blank. The two later pairs work alike with 40 and 42, where a word is split
  // and no blank may appear.
  conWrite("\x1b[A\x1b[56Cuser numbers in.\n");
  conWrite("\x1b[12CUse \x1b[0;36m\"\x1b[1m*ALL*\x1b[0;36m\" \x1b[1;33mto fix every file base.\n");
  conWrite("\x1b[12C\x1b[0;32m(\x1b[1mexamples: SYSOP, UTILS\x1b[0;32m)\n");
  conWrite("\n");
  conWrite("\x1b[1;37m/Unn\x1b[6C\x1b[0;36m" RULE " \x1b[34m(\x1b[1mOptional\x1b[0;34m) \x1b[1;33mIf user name cann\n");
  conWrite("\x1b[A\x1b[40Cot be located, specify default user\n");
  conWrite("\x1b[23Cnumber to assign it to.\n");
  conWrite("\x1b[12C\x1b[0;32m(\x1b[1mexamples: 1, 221\x1b[0;32m)\n");
  conWrite("\n");
  conWrite("\x1b[1;37m/I\x1b[8C\x1b[0;36m" RULE " \x1b[34m(\x1b[1mOptional\x1b[0;34m) \x1b[1;33mIgnore \"Software Di\n");
  conWrite("\x1b[A\x1b[42Cstribution System\" files.\x1b[0m\n");
  endProgram(syntaxScreenStatus());
}

// Options may stand before or after the area, and the first word that is no option selects it. A
// later /U replaces an earlier one.
void parseFileToolArguments(RunContext& ctx, int count, char** argv) {
  for (int i = 1; i <= count; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '/' && foldLetter(static_cast<unsigned char>(arg[1])) == 'U') {
      // "/U221" gives 221 and "/U12x" gives 12, while "/U", "/U0" and "/U-5" fail the test below.
      defaultUserNumber = readUserNumber(arg + 2);
      if (defaultUserNumber <= 0) {
        conWrite("\x1b[0mInvalid user number specified.\n\n");
        printFileToolSyntax(ctx);
      }
    } else if (equalIgnoringCase(arg, "/I")) {
      ctx.flags |= SKIP_DISTRIBUTION;
    } else if (ctx.flags & (AREA_ONE | AREA_ALL)) {
      conWrite("\x1b[0mInvalid argument specified: ");
      conData(arg);
      conWrite("\n\n");
      printFileToolSyntax(ctx);
    } else if (equalIgnoringCase(arg, "*ALL*")) {
      ctx.flags |= AREA_ALL;
    } else {
      ctx.areaTag = arg;
      ctx.flags |= AREA_ONE;
    }
  }
  // Reached with options alone, such as "/I /U1".
  if (!(ctx.flags & (AREA_ONE | AREA_ALL))) {
    conWrite("Did not specify area to fix.\n\n");
    printFileToolSyntax(ctx);
  }
}
