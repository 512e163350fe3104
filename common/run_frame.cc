/*
 * Carries a repair run from command line to exit status, and draws the fixed screens around it.
 * beginRun comes first, because the dry-run switch and the program name it sets are used by later
 * steps. runStartupRoutine then loads the system record and user index, and prepareRepair takes
 * the lock, looks for other holders and opens the journal before records are walked. The
 * completed, fatal and interrupted endings all print their last lines through closeOutput, and
 * gEnding keeps one ending from starting another.
 */
#include "common/run_frame.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/dos_path.h"
#include "common/host_text.h"
#include "common/platform.h"
#include "common/record_file.h"
#include "common/undo_journal.h"

// beginRun leaves this total alone, and printClosingLine shows the count it is handed, not this
// variable.
long long reassignedCount = 0;

namespace {

// The glyphs the screens use, as code page 437 bytes.
#define BAR "\xDF"   // upper half block
// Each glyph is its own literal because a hex escape takes in all hex digits that follow it.
// Joined as separate literals, RULE "A" stays two bytes, where "\xC4A" would be one oversized
// escape.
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
  // The text may have at most 60 characters, since the subtractions below are unsigned and would
  // wrap. These 53 give 3 blanks on the left and 4 on the right.
  const std::string text = "Repairs the user numbers stored in the BBS data files";
  size_t left = (60 - text.size()) / 2;
  return std::string(left, ' ') + text + std::string(60 - left - text.size(), ' ');
}

// Draws 59 cells, not 80. printBanner moves back up to column 60 and adds the other 21.
void printBarRow() {
  conWrite(("\x1b[0;34m" + repeated(BAR, 30) + "\x1b[1m" + repeated(BAR, 20) + "\x1b[0;34m" +
            repeated(BAR, 9) + "\n").c_str());
}

}  // namespace

namespace {

const char* gProgramName = "quorel";
// A copy of ctx.dryRun for the endings, which have no RunContext at hand.
bool gDryRunProcess = false;
int gSyntaxStatus = 1;
// Set as soon as an ending begins. From then on checkInterrupt returns at once, and endFatal
// neither flushes nor closes the journal again.
bool gEnding = false;
// Lines for standard error, written after the console's last output.
std::string gDiagnostics;

// A line break, two blanks, the message in blinking bright red, a reset
// and a line break: the fatal style.
void vFatalLine(const char* fmt, va_list args) {
  conWrite("\n  \x1b[0;1;5;31m");
  conVprintf(fmt, args);
  conWrite("\x1b[0m\n");
}

void fatalLine(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vFatalLine(fmt, args);
  va_end(args);
}

// The message for a file in trouble; when its written bytes were lost as
// well, "Could not write" follows the first message.
void troubleLine(const RecordFile& f) {
  // Only the first of these three causes is named. inUse is not among them: it belongs to a failed
  // open and is handled in reportFatalAt.
  if (f.changedElsewhere())
    fatalLine("%s was changed by another program during the repair.", f.dosPath().c_str());
  else if (f.journalFailed())
    fatalLine("Could not write undo journal %s", journalPathAsGiven().c_str());
  else if (f.readError())
    fatalLine("Could not read %s", f.dosPath().c_str());
  if (f.lostWrite()) fatalLine("Could not write %s", f.dosPath().c_str());
}

// The last lines of every way out, then the status.
void closeOutput() {
  if (gDryRunProcess) conWrite("Dry run: no file was changed.\n");
  // Fatal and interrupted endings pass here too, so a run that stopped halfway also shows how to
  // undo what the journal recorded.
  if (journalChangeCount() > 0) {
    conWrite("Undo with: bbs-undo ");
    conData(journalPathAsGiven());
    conWrite("\n");
  }
  conFinish();
  if (!gDiagnostics.empty()) writeStandardError(gDiagnostics.data(), gDiagnostics.size());
}

// The fatal ending after the message: pending changes into their files.
[[noreturn]] void endFatal() {
  // The flag is set before the flush so that nothing reached from there can begin a second ending.
  // A file whose trouble was already printed is not named twice, because flushAll leaves out files
  // that were in trouble before it.
  if (!gEnding) {
    gEnding = true;
    for (const RecordFile* f : RecordFile::flushAll()) troubleLine(*f);
    journalClose("fatal");
  }
  closeOutput();
  exitProcess(1);
}

// A console write held up while a signal came: the data first.
void flushWhileWaiting() { RecordFile::flushAll(); }

// Ends the run when another process holds the file.
void checkHeld(const std::string& dosPath, const FileIdentity& identity) {
  FileHolder holder;
  if (findFileHolder(identity, &holder))
    reportFatal("%s is open in process %d (%s): stop the BBS first.", dosPath.c_str(), holder.pid,
                holder.command.c_str());
}

// The look for other holders, as each data file is opened.
void checkHolder(const RecordFile& file) { checkHeld(file.dosPath(), file.identity()); }

// Unset, empty and exactly "0" mean off. Anything else means on, even "00" or "no".
bool setAndNotZero(const char* name) {
  const char* v = environmentValue(name);
  return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace

// Does not itself flush record files or close the journal, so callers must have done both where
// needed.
void endProgram(int status) {
  closeOutput();
  exitProcess(status);
}

void reportFatal(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vFatalLine(fmt, args);
  va_end(args);
  endFatal();
}

namespace {
[[noreturn]] void fatalForPath(const std::string& dosPath, size_t hostPrefix, const char* fmt, va_list args) {
  vFatalLine(fmt, args);
  // Queued instead of written here, so that it follows the trouble lines endFatal may still add to
  // the console.
  gDiagnostics += lookupLine(gProgramName, dosPath, hostPrefix) + "\n";
  endFatal();
}
}  // namespace

void reportFatalForPath(const std::string& dosPath, size_t hostPrefix, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fatalForPath(dosPath, hostPrefix, fmt, args);
}

// A journal failure or another holder explains the trouble better than the caller's message, so
// either one replaces that message and drops the lookup line.
void reportFatalAt(const RecordFile& file, const char* fmt, ...) {
  if (file.journalFailed()) {
    fatalLine("Could not write undo journal %s", journalPathAsGiven().c_str());
    endFatal();
  }
  if (file.inUse()) {
    fatalLine("%s is open in another program: stop the BBS first.", file.dosPath().c_str());
    endFatal();
  }
  va_list args;
  va_start(args, fmt);
  fatalForPath(file.dosPath(), file.hostPrefix(), fmt, args);
}

// A record loop stops on trouble just as it does at the end of the file, and this call tells the
// two apart. atEnd or failed alone does not end the run.
void checkFileTrouble(const RecordFile& file) {
  if (!file.troubled()) return;
  troubleLine(file);
  endFatal();
}

void checkInterrupt() {
  const int signalNumber = pendingInterrupt();
  if (signalNumber == 0 || gEnding) return;
  gEnding = true;
  // The flush comes before any message, because the interruption line may claim that changes are
  // in the files only when no file is returned here. Otherwise the run ends as a fatal one with
  // status 1, naming just the first such file, and not by the signal.
  std::vector<const RecordFile*> troubled = RecordFile::flushAll();
  if (!troubled.empty()) {
    troubleLine(*troubled.front());
    journalClose("fatal");
    closeOutput();
    exitProcess(1);
  }
  conFlush();
  fatalLine(gDryRunProcess ? "Interrupted." : "Interrupted: every change shown is in the files; run again to finish.");
  journalClose("interrupted");
  closeOutput();
  dieOfSignal(signalNumber);
}

int beginRun(RunContext& ctx, Program program, int argc, char** argv) {
  openStandardDescriptors();
  startProcess();
  gProgramName = program == Program::kQuorel ? "quorel" : "halvorne";
  gDiagnostics.clear();
  gEnding = false;
  gSyntaxStatus = 1;
  if (!consoleSetup()) return 1;
  ctx.program = program;
  // Appends, so ctx must arrive with no words. helpRequested counts them and would miss --help
  // after leftovers.
  for (int i = 0; i < argc; ++i) ctx.words.push_back(argv[i]);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    const char* line = program == Program::kQuorel ? "Quorel 1.10\n" : "Halvorne 1.10\n";
    writeStandardOutput(line, std::strlen(line));
    return 0;
  }
  if (helpRequested(ctx)) gSyntaxStatus = 0;
  ctx.dryRun = gDryRunProcess = dryRunRequested();
  // Must come before the first openForUpdate, which would otherwise create a missing file even in
  // a dry run.
  RecordFile::setDryRun(ctx.dryRun);
  setInterruptWhileWaitingHook(flushWhileWaiting);
  forgetFolders();
  return -1;
}

bool helpRequested(const RunContext& ctx) { return ctx.words.size() == 2 && ctx.words[1] == "--help"; }

int syntaxScreenStatus() { return gSyntaxStatus; }

// Needs ctx.statusHostPath filled in, as both the lock and the journal use it. The journal is
// opened last, so a run refused for a busy lock or a held file leaves no journal behind.
void prepareRepair(RunContext& ctx) {
  checkInterrupt();
  if (!ctx.dryRun) {
    switch (takeRepairLock(ctx.statusHostPath)) {
      case LockResult::kLocked:
        break;
      // reportFatal does not return, so this case cannot run on into the next.
      case LockResult::kBusy:
        reportFatal("Another repair is running on this BBS.");
      case LockResult::kUnsupported:
      case LockResult::kFailed: {
        // A lock that cannot be taken for these reasons is only a warning, written at once because
        // the run goes on.
        std::string line = std::string(gProgramName) +
                           ": STATUS.DAT cannot be locked here; make sure no other repair runs.\n";
        writeStandardError(line.data(), line.size());
        break;
      }
    }
  }
  if (!setAndNotZero("BBS_FORCE") && scanFileHolders()) {
    // Files opened during start-up came before the open check was installed, so they are checked
    // here from the list. Later opens go through checkHolder.
    for (const RecordFile::Opened& opened : RecordFile::openedFiles()) checkHeld(opened.dosPath, opened.identity);
    RecordFile::setOpenCheck(checkHolder);
  }
  const char* undo = environmentValue("BBS_UNDO");
  if (undo && *undo) {
    switch (openUndoJournal(undo, ctx.program == Program::kQuorel ? "Quorel" : "Halvorne", ctx.words,
                            ctx.statusHostPath, ctx.dryRun)) {
      case JournalOpen::kOpened:
        break;
      case JournalOpen::kExists:
        reportFatal("Undo journal %s already exists.", undo);
      case JournalOpen::kFailed:
        reportFatal("Could not write undo journal %s", undo);
    }
  }
  // Catches a signal that came during the steps above, before any record is walked. The journal is
  // already open and gets its "interrupted" entry.
  checkInterrupt();
}

void completeRun(RunContext& ctx, long long count) {
  // A signal noted by now still ends the run as interrupted. Once signals are ignored below, a
  // late one cannot cut off the closing entry or the closing line.
  checkInterrupt();
  ignoreInterrupts();
  gEnding = true;
  // The journal's closing entry before the closing line: a journal that
  // could not take it ends the run as any failed journal write does.
  if (!journalClose("completed")) {
    fatalLine("Could not write undo journal %s", journalPathAsGiven().c_str());
    endProgram(1);
  }
  printClosingLine(ctx.program, count);
  endProgram(ctx.dryRun && RecordFile::wouldChange() ? 2 : 0);
}

void printAreaHeading(const std::string& label) { printAreaHeading(label.data(), label.size()); }

void printAreaHeading(const char* label, size_t length) {
  static const char kBlanks[] = "                                        ";  // 40, more than a heading needs
  // The fixed part takes 17 cells: two rules, a blank, "Processing " and, after the label, a blank
  // and two rules. A 10-character label makes 27, leaving 53, so 27 blanks go in front, the odd
  // one on the left. An empty label needs the most, 32, which kBlanks covers. Labels of 63
  // characters or more get none.
  long width = 17 + static_cast<long>(length);
  long d = 80 - width;
  long blanks = d / 2 > 0 ? d / 2 : 0;
  if (d > 0 && d % 2 == 1) ++blanks;
  conWrite(kBlanks, static_cast<size_t>(blanks));
  conWrite("\x1b[0m" RULE RULE " \x1b[36mProcessing \x1b[1m");
  conData(label, length);
  conWrite(" \x1b[0m" RULE RULE "\n\n");
  conFlush();
}

// Rows are drawn in pieces: a piece ends with a line break, then the next moves up and right past
// the cells already filled. Quorel's title fills 18 cells, so the next piece starts with a move of
// 18. Changing a text's length means changing the move after it. The title follows 80 filled
// columns and relies on the console wrapping there.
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
  // The dash stands in column 9 and the credit fills columns 11 to 70, so the move of 70 below
  // puts the closing dash in column 72, with 8 free columns on either side.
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
    // The marker lands in column 22, and in column 21 for Halvorne. runStartupRoutine redraws it
    // at those columns in rows 8 and 9, so the two must change together.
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

// Before each load the cursor is put on that step's marker and the output flushed, so the screen
// is current while the files are read. The marker turns bright only after its load has returned.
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
    // Zero takes the plural, as in "Reassigned 0 users."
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

// Meaningful only after loadStatusRecord has run, since ctx.status starts out as zeros. The same
// holds for messageDirectory.
std::string dataDirectory(const RunContext& ctx) {
  return plainFromLenString(ctx.status + kStatusDataDirectory);
}

std::string messageDirectory(const RunContext& ctx) {
  return plainFromLenString(ctx.status + kStatusMessageDirectory);
}

bool dryRunRequested() { return setAndNotZero("BBS_DRY_RUN"); }
