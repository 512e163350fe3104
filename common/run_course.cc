#include "common/run_course.h"

#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "common/area_files.h"
#include "common/console.h"
#include "common/help_text.h"
#include "common/screens.h"
#include "common/shown_text.h"
#include "common/system_record.h"

namespace {

// The run whose files a console write held up by a paused terminal must
// put into place when a signal arrives meanwhile (the one place outside
// the run that needs it).
RunContext* gActiveRun = nullptr;

Screen screenOf(const RunContext& ctx) { return ctx.program == Program::kQuorel ? Screen::kQuorel : Screen::kHalvorne; }

std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---- The observer of the run's writes: the journal and the guard ----

class RunObserver : public WriteObserver {
 public:
  explicit RunObserver(RunContext& ctx) : ctx_(ctx) {}

  bool opened(const RecordFile& file) override {
    if (file.created()) ctx_.summary.created.push_back(file.dosPath());
    JournalWriter& j = ctx_.journal;
    if (j.active && !j.deferred && j.identity == file.identity()) {
      ctx_.stopMessage = "Undo journal " + j.pathAsGiven + " is one of this BBS's files.";
      return false;
    }
    Guard& g = ctx_.guard;
    if (!guardCheckWatch(g, &ctx_.stopMessage, file.hostPath())) return false;
    // No one else holds a file just made; one the look before the walk saw
    // is watched since.
    bool known = file.created() ||
                 std::find(g.lookedAt.begin(), g.lookedAt.end(), file.identity()) != g.lookedAt.end();
    for (GuardedFile& f : g.files) {
      if (f.hostPath == file.hostPath()) {
        known = known || f.identity == file.identity();
        f.identity = file.identity();
      }
    }
    // A file the look before the walk did not see is looked at now.
    if (!known && !guardLookAt(g, file.dosPath(), file.identity(), &ctx_.stopMessage)) return false;
    return true;
  }

  bool beforeCreate(const RecordFile& file, const std::string& hostPath) override {
    if (!guardCheckWatch(ctx_.guard, &ctx_.stopMessage)) return false;
    if (!journalCreated(ctx_.journal, absolute(hostPath, file.hostDirectory())) || !stillThere()) {
      journalFailed();
      return false;
    }
    return true;
  }

  bool beforeWindow(const RecordFile& file, const JournalRange* ranges, size_t count) override {
    if (!guardCheckWatch(ctx_.guard, &ctx_.stopMessage)) return false;
    if (!journalWindow(ctx_.journal, absolute(file.hostPath(), file.hostDirectory()), ranges, count) ||
        !stillThere()) {
      journalFailed();
      return false;
    }
    return true;
  }

  bool beforeWrite(const RecordFile&) override { return guardCheckWatch(ctx_.guard, &ctx_.stopMessage); }

  void notWritten(const RecordFile& file, const JournalRange* ranges, size_t count) override {
    journalUnwritten(ctx_.journal, absolute(file.hostPath(), file.hostDirectory()), ranges, count);
  }

 private:
  bool stillThere() { return journalStillThere(ctx_.journal); }
  void journalFailed() { ctx_.stopMessage = "Could not write undo journal " + ctx_.journal.pathAsGiven; }
  // The host path as the journal keeps it: absolute, its folder's links
  // worked out.
  std::string absolute(const std::string& hostPath, const std::string& folder) {
    if (!ctx_.journal.active) return hostPath;
    auto it = canonical_.find(folder);
    if (it == canonical_.end()) it = canonical_.emplace(folder, disk().canonicalFolder(folder)).first;
    if (it->second.empty()) return hostPath;
    return it->second + hostPath.substr(folder.size());
  }

  RunContext& ctx_;
  std::map<std::string, std::string> canonical_;
};

// ---- Endings ----

// A line break, two blanks, the message in blinking bright red, a reset
// and a line break: the fatal style.
void vFatalLine(const char* fmt, va_list args) {
  conWrite("\n  " ATTR_FATAL);
  conVprintf(fmt, args);
  conWrite(ATTR_RESET "\n");
}

void fatalLine(const char* fmt, ...) PRINTF_FORMAT(1, 2);
void fatalLine(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vFatalLine(fmt, args);
  va_end(args);
}

// The fatal style for a fixed text of the programs (no data in it).
void fatalText(const char* text) {
  conWrite("\n  " ATTR_FATAL);
  conWrite(text);
  conWrite(ATTR_RESET "\n");
}

// A file whose shown changes never reached it, for the lines that say so.
void noteUnwritten(RunContext& ctx, const RecordFile& f) {
  if (f.unwrittenShown() <= 0) return;
  for (auto& u : ctx.unwritten)
    if (u.first == f.dosPath()) {
      u.second = f.unwrittenShown();
      return;
    }
  ctx.unwritten.emplace_back(f.dosPath(), f.unwrittenShown());
}

// Whether the journal's path still names the journal the run wrote.
bool journalNamed(const JournalWriter& j) {
  OwnRights own;
  return disk().stat(j.pathAsGiven).identity == j.identity;
}

// The message for a file in trouble; when its written bytes were lost as
// well, "Could not write" follows the first message.
void troubleLine(RunContext& ctx, const RecordFile& f) {
  if (f.changedElsewhere())
    fatalLine("%s was changed by another program during the repair.", f.dosPath().c_str());
  else if (f.stopped())
    fatalLine("%s", ctx.stopMessage.c_str());
  else if (f.readError())
    fatalLine("Could not read %s", f.dosPath().c_str());
  if (f.lostWrite()) fatalLine("Could not write %s", f.dosPath().c_str());
  noteUnwritten(ctx, f);
}

// The plain lines on standard error about what the run did.
std::string summaryLines(const RunContext& ctx) {
  const std::string p = std::string(ctx.programName) + ": ";
  std::string s;
  for (const std::string& created : ctx.summary.created)
    s += p + (ctx.dryRun ? "would create " : "created ") + shownDosText(created) + " (empty)\n";
  if (ctx.summary.anonymousCleared > 0)
    s += p + (ctx.dryRun ? "would clear" : "cleared") + " the anonymous status of " +
         plural(ctx.summary.anonymousCleared, "message", "messages") + " in " +
         shownDosText(ctx.summary.anonymousBase) + "\n";
  const long long missing = ctx.summary.namesNotFound;
  if (missing > 0) {
    s += p + plural(missing, "name", "names") + " not found in USER.LST";
    const long long others = ctx.summary.namesKeepingOthers;
    if (others > 0 && ctx.defaultUserNumber == 0) {
      if (missing == 1)
        s += "; it keeps a number that now belongs to another user (/Unn gives it to user nn)";
      else if (others == 1)
        s += "; 1 of them keeps a number that now belongs to another user (/Unn gives it to user nn)";
      else
        s += "; " + std::to_string(others) +
             " of them keep numbers that now belong to other users (/Unn gives them to user nn)";
    }
    s += "\n";
  }
  return s;
}

// The last lines of every way out, then the status.
void closeOutput(RunContext& ctx) {
  // A dry run writes nothing: its last line says so for every change shown.
  for (const auto& u : ctx.unwritten) {
    if (ctx.dryRun) break;
    conPrintf("%d of the changes shown for %s were not written; run again when the BBS is stopped.\n", u.second,
              u.first.c_str());
  }
  ctx.unwritten.clear();
  if (ctx.dryRun) conWrite("Dry run: no file was changed.\n");
  JournalWriter& j = ctx.journal;
  if (!j.pathAsGiven.empty() && !j.deferred && j.changes > 0) {
    if (journalNamed(j)) {
      // Quoted when it holds a blank, so that it can be pasted as it is
      // (sh, cmd and PowerShell alike).
      const std::string& named = ctx.journalShown.empty() || j.numbered ? j.pathAsGiven : ctx.journalShown;
      const bool quoted = named.find_first_of(" \t") != std::string::npos;
      conWrite(quoted ? "Undo with: bbs-undo \"" : "Undo with: bbs-undo ");
      conData(named);
      conWrite(quoted ? "\"\n" : "\n");
    } else if (ctx.stopMessage != "Could not write undo journal " + j.pathAsGiven) {
      // Said once: a run the journal's loss stopped has said it already.
      fatalLine("Could not write undo journal %s", j.pathAsGiven.c_str());
    }
  }
  conFinish();
  std::string err = ctx.diagnostics;
  for (const std::string& note : ctx.paths.notes) err += std::string(ctx.programName) + ": " + note + "\n";
  err += summaryLines(ctx);
  err += ctx.hints;
  if (!err.empty()) writeStandardError(err.data(), err.size());
}

// The fatal ending after the message: pending changes into their files.
[[noreturn]] void endFatal(RunContext& ctx) {
  if (!ctx.ending) {
    ctx.ending = true;
    for (const RecordFile* f : flushOpenFiles(ctx.files)) troubleLine(ctx, *f);
    for (const RecordFile* f : openFiles(ctx.files)) noteUnwritten(ctx, *f);
    journalClose(ctx.journal, "fatal");
  }
  closeOutput(ctx);
  exitProcess(1);
}

// A console write held up while a signal came: the data first.
void flushWhileWaiting() {
  if (gActiveRun) flushOpenFiles(gActiveRun->files);
}

// The lines on standard error for a path the run could not use.
void noteWhere(RunContext& ctx, const std::string& dosPath, size_t hostPrefix, const DiskFailure* failure) {
  ctx.diagnostics += lookupLine(ctx.paths, ctx.programName, dosPath, hostPrefix, failure) + "\n";
  // The hint when the rights of a folder's owner were not enough.
  DiskFailure why = failure && failure->any() ? *failure : findHostPath(ctx.paths, dosPath, hostPrefix).failure;
  if (!why.hintUser.empty() && (!why.refusal.empty() || !why.asWhom.empty()))
    ctx.diagnostics += std::string(ctx.programName) + ": run it as the BBS's user (sudo -u " + why.hintUser +
                       " ...) or give the BBS one owner (chown -R)\n";
}

[[noreturn]] void fatalForPath(RunContext& ctx, const std::string& dosPath, size_t hostPrefix,
                               const DiskFailure* failure, const char* fmt, va_list args) {
  vFatalLine(fmt, args);
  noteWhere(ctx, dosPath, hostPrefix, failure);
  endFatal(ctx);
}

[[noreturn]] void fatalStart(RunContext& ctx, const StartFailure& f) {
  if (f.inUse) {
    fatalLine("%s is open in another program: stop the BBS first.", f.dosPath.c_str());
    endFatal(ctx);
  }
  if (f.missing) noteStatusHint(ctx);
  fatalText(f.message);
  if (f.sayWhere) noteWhere(ctx, f.dosPath, f.hostPrefix, &f.disk);
  endFatal(ctx);
}

std::string folderOfHost(const std::string& path) {
  size_t slash = path.find_last_of(hostPathsHaveDrives() ? "/\\" : "/");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The default journal's folder and name base (the state folder, made for
// this user alone); false when it cannot be had.
bool defaultJournal(RunContext& ctx, std::string* path) {
  const std::string state = userStateFolder();
  if (state.empty()) return false;
  const std::string folder = state + "quorel-halvorne" + (hostPathsHaveDrives() ? "\\" : "/");
  std::string stamp = currentDateTime();  // "YYYY-MM-DD HH:MM:SS"
  std::string compact;
  for (char c : stamp) {
    if (c >= '0' && c <= '9') compact += c;
    if (c == ' ') compact += '-';
  }
  *path = folder + ctx.programName + "-" + compact + ".undo";
  if (ctx.dryRun) {
    // A dry run makes nothing: the folder is there and takes a new file,
    // or the nearest folder above it that is there would take the missing
    // ones; something else on the way (a file) would stop the real run.
    OwnRights own;
    std::string at = folder;
    while (!at.empty()) {
      const bool root = at.size() == 1 || (hostPathsHaveDrives() && at.size() == 3 && at[1] == ':');
      const bool itself = at == folder;
      if (!root) at.pop_back();  // the separator
      const EntryInfo info = disk().stat(at);
      if (info.kind == EntryKind::kDirectory) {
        // The folder that is there already must be this user's alone, as
        // the real run checks (all of it is there: nothing is made).
        if (itself && !makePrivateFolder(folder)) return false;
        return disk().canCreateIn(at);
      }
      if (info.kind != EntryKind::kMissing || root) return false;
      at = folderOfHost(at);
    }
    return false;
  }
  return makePrivateFolder(folder);
}

// The undo journal of a real run (BBS_UNDO), or the check a dry run makes.
void openJournal(RunContext& ctx) {
  const char* value = environmentValue("BBS_UNDO");
  const std::string undo = value ? unquoted(value) : std::string();
  if (undo == "off" || undo == "0") return;
  JournalHeader header;
  header.program = ctx.program == Program::kQuorel ? "Quorel" : "Halvorne";
  header.version = BBS_VERSION;
  header.dateTime = currentDateTime();
  header.currentFolder = ctx.paths.settings.currentFolder;
  header.statusPath = ctx.statusHostPath;
  {
    const std::string folder = disk().canonicalFolder(folderOfHost(ctx.statusHostPath));
    if (!folder.empty()) header.statusPath = folder + ctx.statusHostPath.substr(folderOfHost(ctx.statusHostPath).size());
  }
  header.settings = ctx.paths.settings;
  header.words = ctx.words;
  const bool byDefault = undo.empty();
  std::string path = undo;
  if (byDefault && !defaultJournal(ctx, &path)) {
    ctx.diagnostics += std::string(ctx.programName) +
                       ": set BBS_UNDO=FILE to write it elsewhere, or BBS_UNDO=off to run without one\n";
    reportFatal(ctx, "Could not write undo journal %s", path.empty() ? "(no state folder)" : path.c_str());
  }
  if (ctx.dryRun) {
    if (byDefault) return;
    switch (checkUndoJournal(path)) {
      case JournalOpen::kOpened:
        return;
      case JournalOpen::kExists:
        reportFatal(ctx, "Undo journal %s already exists.", path.c_str());
      case JournalOpen::kFailed:
        reportFatal(ctx, "Could not write undo journal %s", path.c_str());
    }
    return;
  }
  switch (openUndoJournal(ctx.journal, path, header, byDefault)) {
    case JournalOpen::kOpened:
      break;
    case JournalOpen::kExists:
      reportFatal(ctx, "Undo journal %s already exists.", path.c_str());
    case JournalOpen::kFailed:
      if (byDefault)
        ctx.diagnostics += std::string(ctx.programName) +
                           ": set BBS_UNDO=FILE to write it elsewhere, or BBS_UNDO=off to run without one\n";
      reportFatal(ctx, "Could not write undo journal %s", path.c_str());
  }
  // "Undo with" names it by its absolute path.
  const std::string folder = folderOfHost(path);
  const std::string real = disk().canonicalFolder(folder.empty() ? std::string(".") : folder);
  ctx.journalShown = real.empty() ? path : real + path.substr(folder.size());
  // The journal is never one of the BBS's files.
  if (!ctx.journal.deferred) {
    bool clash = false;
    for (const FileSet::Opened& o : ctx.files.opened) clash = clash || o.identity == ctx.journal.identity;
    for (const GuardedFile& f : ctx.guard.files) clash = clash || f.identity == ctx.journal.identity;
    if (clash) reportFatal(ctx, "Undo journal %s is one of this BBS's files.", path.c_str());
  }
}

}  // namespace

bool setAndNotZero(const char* name) {
  const char* v = environmentValue(name);
  return v && *v && std::strcmp(v, "0") != 0;
}

bool dryRunRequested() { return setAndNotZero("BBS_DRY_RUN"); }

RunContext::RunContext() = default;

RunContext::~RunContext() {
  releaseRun(*this);
  if (gActiveRun == this) gActiveRun = nullptr;
}

void releaseRun(RunContext& ctx) {
  if (ctx.dryDisk && &disk() == ctx.dryDisk.get()) setDisk(ctx.diskBefore);
  ctx.dryDisk.reset();
  releaseUserIndex(ctx.userIndex);
  ctx.userIndex = nullptr;
  ctx.paths.folders.clear();
}

void endProgram(RunContext& ctx, int status) {
  closeOutput(ctx);
  exitProcess(status);
}

void reportFatal(RunContext& ctx, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vFatalLine(fmt, args);
  va_end(args);
  endFatal(ctx);
}

void reportFatalForPath(RunContext& ctx, const std::string& dosPath, size_t hostPrefix, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fatalForPath(ctx, dosPath, hostPrefix, nullptr, fmt, args);
}

void reportFatalAt(RunContext& ctx, const RecordFile& file, const char* fmt, ...) {
  if (file.stopped()) {
    fatalLine("%s", ctx.stopMessage.c_str());
    endFatal(ctx);
  }
  if (file.inUse()) {
    fatalLine("%s is open in another program: stop the BBS first.", file.dosPath().c_str());
    endFatal(ctx);
  }
  va_list args;
  va_start(args, fmt);
  fatalForPath(ctx, file.dosPath(), file.hostPrefix(), &file.openFailure(), fmt, args);
}

void checkFileTrouble(RunContext& ctx, const RecordFile& file) {
  if (!file.troubled()) {
    noteUnwritten(ctx, file);
    return;
  }
  troubleLine(ctx, file);
  endFatal(ctx);
}

void checkInterrupt(RunContext& ctx) {
  const int signalNumber = pendingInterrupt();
  if (signalNumber == 0 || ctx.ending) return;
  ctx.ending = true;
  std::vector<const RecordFile*> troubled = flushOpenFiles(ctx.files);
  if (!troubled.empty()) {
    troubleLine(ctx, *troubled.front());
    journalClose(ctx.journal, "fatal");
    closeOutput(ctx);
    exitProcess(1);
  }
  conFlush();
  fatalLine("%s", ctx.dryRun ? "Interrupted." : "Interrupted: every change shown is in the files; run again to finish.");
  journalClose(ctx.journal, "interrupted");
  closeOutput(ctx);
  dieOfSignal(signalNumber);
}

int beginRun(RunContext& ctx, Program program, int argc, char** argv) {
  openStandardDescriptors();
  startProcess();
  ctx.program = program;
  ctx.programName = program == Program::kQuorel ? "quorel" : "halvorne";
  if (!consoleSetup()) return 1;
  for (int i = 0; i < argc; ++i) ctx.words.push_back(argv[i]);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    const std::string line = std::string(program == Program::kQuorel ? "Quorel " : "Halvorne ") + BBS_VERSION + "\n";
    writeStandardOutput(line.data(), line.size());
    return 0;
  }
  if (helpRequested(ctx)) ctx.syntaxStatus = 0;
  ctx.dryRun = dryRunRequested();
  ctx.paths.settings = pathSettingsFromEnvironment();
  ctx.files.paths = &ctx.paths;
  ctx.diskBefore = &disk();
  if (ctx.dryRun) {
    ctx.dryDisk.reset(new DryRunDisk(&disk()));
    setDisk(ctx.dryDisk.get());
  }
  ctx.observer.reset(new RunObserver(ctx));
  ctx.files.observer = ctx.observer.get();
  gActiveRun = &ctx;
  setInterruptWhileWaitingHook(flushWhileWaiting);
  return -1;
}

bool helpRequested(const RunContext& ctx) { return ctx.words.size() == 2 && ctx.words[1] == "--help"; }

void runStartupRoutine(RunContext& ctx) {
  const Screen screen = screenOf(ctx);
  const int column = markerColumn(screen);
  conGoto(column, 8);
  conFlush();
  StartFailure f = loadStatusRecord(ctx);
  if (f.message) fatalStart(ctx, f);
  printMarkerDone(screen, 8);
  conGoto(column, 9);
  conFlush();
  f = sizeUserIndex(ctx);
  if (f.message) fatalStart(ctx, f);
  f = loadUserIndex(ctx);
  if (f.message) fatalStart(ctx, f);
  printMarkerDone(screen, 9);
  conWrite("\n\n");
}

void prepareRepair(RunContext& ctx) {
  checkInterrupt(ctx);
  // Every data file the walk will open, found as the walk will find it; an
  // area list that cannot be read is left to the walk.
  std::vector<std::string> dosPaths;
  const std::string* tag = (ctx.flags & AREA_ONE) ? &ctx.areaTag : nullptr;
  if (ctx.program == Program::kQuorel)
    fileAreaListings(ctx.files, dataDirectory(ctx), tag, &dosPaths);
  else
    messageAreaBases(ctx.files, dataDirectory(ctx), messageDirectory(ctx), tag, true, &dosPaths);
  for (const std::string& dos : dosPaths) {
    HostPath where = findHostPath(ctx.paths, dos);
    if (!where.directoryFound) continue;
    GuardedFile f;
    f.dosPath = dos;
    f.hostPath = where.full();
    f.folder = where.directory;
    if (where.exists) {
      EntryInfo info = disk().stat(f.hostPath);
      if (info.kind == EntryKind::kRegular) f.identity = info.identity;
    }
    bool seen = false;
    for (const GuardedFile& g : ctx.guard.files) seen = seen || g.hostPath == f.hostPath;
    if (!seen) ctx.guard.files.push_back(f);
  }
  if (!ctx.dryRun) {
    // The locks: STATUS.DAT's folder and every folder holding a data file.
    std::vector<std::string> folders = {folderOfHost(ctx.statusHostPath)};
    for (const GuardedFile& f : ctx.guard.files)
      if (std::find(folders.begin(), folders.end(), f.folder) == folders.end()) folders.push_back(f.folder);
    bool busy = false, unsupported = false;
    lockFolders(folders, &busy, &unsupported);
    if (busy) reportFatal(ctx, "Another repair is running on this BBS.");
    if (unsupported) {
      std::string line =
          std::string(ctx.programName) + ": STATUS.DAT cannot be locked here; make sure no other repair runs.\n";
      writeStandardError(line.data(), line.size());
    }
  }
  if (!setAndNotZero("BBS_FORCE")) {
    std::vector<std::pair<std::string, FileIdentity>> look;
    for (const FileSet::Opened& o : ctx.files.opened) look.emplace_back(o.dosPath, o.identity);
    for (const GuardedFile& f : ctx.guard.files)
      if (f.identity.valid) look.emplace_back(f.dosPath, f.identity);
    std::string message;
    if (!guardStart(ctx.guard, look, &message)) reportFatal(ctx, "%s", message.c_str());
  }
  openJournal(ctx);
  checkInterrupt(ctx);
}

void completeRun(RunContext& ctx) {
  checkInterrupt(ctx);
  ignoreInterrupts();
  ctx.ending = true;
  // The journal's closing entry before the closing line: a journal that
  // could not take it ends the run as any failed journal write does.
  if (!journalClose(ctx.journal, "completed")) {
    fatalLine("Could not write undo journal %s", ctx.journal.pathAsGiven.c_str());
    endProgram(ctx, 1);
  }
  if (!ctx.journal.pathAsGiven.empty() && ctx.journal.changes > 0 && !ctx.journal.deferred &&
      !journalNamed(ctx.journal)) {
    // The journal went away during the run: there is nothing to undo with.
    fatalLine("Could not write undo journal %s", ctx.journal.pathAsGiven.c_str());
    ctx.journal.changes = 0;
    endProgram(ctx, 1);
  }
  printClosingLine(screenOf(ctx), ctx.reassignedCount);
  endProgram(ctx, ctx.dryRun && ctx.dryDisk && ctx.dryDisk->wouldChange() ? 2 : 0);
}
