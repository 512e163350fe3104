#include "common/run_frame.h"

#include <cstdarg>
#include <string>

#include "common/console.h"
#include "common/host_text.h"
#include "common/platform.h"
#include "common/record_file.h"

long long reassignedCount = 0;

namespace {

// The glyphs the screens use, as code page 437 bytes.
#define BAR "\xDF"   // upper half block
#define RULE "\xC4"  // horizontal rule
#define MARK "\xFE"  // progress marker
#define DOT "\xFA"   // separator

std::string repeated(const char* glyph, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += glyph;
  return s;
}

// The banner's credit text, centred in its 60 columns.
std::string creditText() {
  const std::string text = "Repairs the user numbers stored in the BBS data files";
  size_t left = (60 - text.size()) / 2;
  return std::string(left, ' ') + text + std::string(60 - left - text.size(), ' ');
}

void printBarRow() {
  conWrite(("\x1b[0;34m" + repeated(BAR, 30) + "\x1b[1m" + repeated(BAR, 20) + "\x1b[0;34m" +
            repeated(BAR, 9) + "\n").c_str());
}

}  // namespace

void endProgram(int status) {
  conFinish();
  exitProcess(status);
}

void reportFatal(const char* fmt, ...) {
  conWrite("\n  \x1b[0;1;5;31m");
  va_list args;
  va_start(args, fmt);
  conVprintf(fmt, args);
  va_end(args);
  conWrite("\x1b[0m\n");
  RecordFile::flushAll();
  endProgram(1);
}

void printAreaHeading(const std::string& label) {
  long width = 17 + static_cast<long>(label.size());
  long d = 80 - width;
  long blanks = d / 2 > 0 ? d / 2 : 0;
  if (d > 0 && d % 2 == 1) ++blanks;
  conWrite(std::string(static_cast<size_t>(blanks), ' ').c_str());
  conWrite("\x1b[0m" RULE RULE " \x1b[36mProcessing \x1b[1m");
  conData(label);
  conWrite(" \x1b[0m" RULE RULE "\n\n");
  conFlush();
}

void printBanner(Program program) {
  bool q = program == Program::kQuorel;
  printBarRow();
  std::string bars = "\x1b[A\x1b[59C" + repeated(BAR, 21);
  if (q) {
    conWrite((bars + " Q\x1b[1mQ\x1b[36mQuorel \x1b[0;33mv\x1b[1m1.10 \x1b[30m" DOT " \x1b[37m\n").c_str());
    conWrite("\x1b[A\x1b[18CCorrects user number discrepancies \x1b[30m" DOT
             " \x1b[0;36mFor Corvinel BBS v2.\n");
    conWrite("\x1b[A\x1b[75C7\n");
  } else {
    conWrite((bars + " H\x1b[1mH\x1b[36mHalvorne \x1b[0;33mv\x1b[1m1.10 \x1b[30m" DOT "\n").c_str());
    conWrite("\x1b[A\x1b[20C\x1b[37mCorrects user number discrepancies \x1b[30m" DOT
             " \x1b[0;36mFor Corvinel BB\n");
    conWrite("\x1b[A\x1b[72CS v2.7\n");
  }
  conWrite("\x1b[8C\x1b[1;34m- \x1b[0m");
  conWrite(creditText().c_str());
  conWrite("\n");
  conWrite("\x1b[A\x1b[70C \x1b[1;34m-\n");
  printBarRow();
  conWrite((bars + "\x1b[0m\n").c_str());
}

void printStartupRows(Program program) {
  if (program == Program::kQuorel) {
    conWrite("\x1b[18C\x1b[1;37m" RULE RULE " \x1b[0;36mInitializing \x1b[34mQ\x1b[1mQ\x1b[36mQuorel "
             "\x1b[0;36mstartup rout\n");
    conWrite("\x1b[A\x1b[55Cine \x1b[1;37m" RULE RULE "\n");
    conWrite("\n");
    conWrite("\x1b[21C\x1b[0;34m" MARK " \x1b[37mRetrieving information from STATUS.DAT\n");
    conWrite("\x1b[21C\x1b[34m" MARK " \x1b[37mIndexing USER.LST to memory\n");
    conWrite("\x1b[0m\n");
  } else {
    conWrite("\x1b[17C\x1b[1;37m" RULE RULE " \x1b[0;36mInitializing \x1b[34mH\x1b[1mH\x1b[36mHalvorne "
             "\x1b[0;36mstartup ro\n");
    conWrite("\x1b[A\x1b[54Cutine \x1b[1;37m" RULE RULE "\n");
    conWrite("\n");
    conWrite("\x1b[20C\x1b[0;34m" MARK " \x1b[37mRetrieving information from STATUS.DAT\n");
    conWrite("\x1b[20C\x1b[34m" MARK " \x1b[37mIndexing USER.LST to memory\n");
    conWrite("\n");
  }
}

void runStartupRoutine(RunContext& ctx, Program program) {
  const int column = program == Program::kQuorel ? 22 : 21;
  conGoto(column, 8);
  conFlush();
  loadStatusRecord(ctx);
  conWrite("\x1b[0;1;34m" MARK);
  conGoto(column, 8);
  conGoto(column, 9);
  conFlush();
  sizeUserIndex(ctx);
  loadUserIndex(ctx);
  conWrite("\x1b[0;1;34m" MARK);
  conGoto(column, 9);
  conWrite("\n\n");
}

void printClosingLine(Program program, long long count) {
  if (program == Program::kQuorel) {
    conWrite("\n\x1b[0;34mQ\x1b[1mQ\x1b[36mQuorel \x1b[37mrun complete.  Reassigned \x1b[33m");
    conNumber(count);
    conWrite(count == 1 ? " \x1b[37muser.\x1b[0m\n" : " \x1b[37musers.\x1b[0m\n");
  } else if (count == 1) {
    conWrite("\n\x1b[0m\x1b[0;34mH\x1b[1mH\x1b[36mHalvorne \x1b[37mrun complete.  Reassigned \x1b[33m1");
    conWrite(" \x1b[37muser.\x1b[0m\n");
  } else {
    conWrite("\n\x1b[0m\x1b[0;34mH\x1b[1mH\x1b[36mHalvorne \x1b[37mrun complete.  Reassigned \x1b[33m");
    conNumber(count);
    conWrite(" \x1b[37musers.\x1b[0m\n");
  }
}

std::string dataDirectory(const RunContext& ctx) {
  return plainFromLenString(ctx.status + kStatusDataDirectory);
}

std::string messageDirectory(const RunContext& ctx) {
  return plainFromLenString(ctx.status + kStatusMessageDirectory);
}

bool dryRunRequested() {
  const char* v = environmentValue("BBS_DRY_RUN");
  return v && *v && std::string(v) != "0";
}
