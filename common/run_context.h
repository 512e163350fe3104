// The run: everything one run of a repair program holds, in one value that
// its main routine owns and hands by reference to every step.
#ifndef COMMON_RUN_CONTEXT_H
#define COMMON_RUN_CONTEXT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/dos_path.h"
#include "common/dry_run_disk.h"
#include "common/guard.h"
#include "common/host_records.h"
#include "common/record_file.h"
#include "common/undo_journal.h"
#include "common/user_index.h"

// Selection flags of a run.
enum : uint16_t {
  AREA_ALL = 1,
  AREA_ONE = 2,
  SKIP_DISTRIBUTION = 4,
};

// Which program is running; the fixed screens differ in small ways.
enum class Program { kQuorel, kHalvorne };

// What a run did that its screen does not show, for the plain lines on
// standard error at its end.
struct RunSummary {
  std::vector<std::string> created;  // DOS paths of the files the run created
  long long anonymousCleared = 0;    // messages whose anonymous status was cleared
  std::string anonymousBase;         // the base they were in
  long long namesNotFound = 0;       // records or parties whose name is not in USER.LST
  long long namesKeepingOthers = 0;  // of them, those whose number now belongs to another user
};

struct RunContext {
  RunContext();
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  // The program and its command line.
  Program program = Program::kQuorel;
  const char* programName = "quorel";
  std::vector<std::string> words;  // the program's name first
  int syntaxStatus = 1;            // 0 after --help
  bool dryRun = false;

  // Where the BBS is, what the run has open, and who is told of writes.
  DosPaths paths;
  FileSet files;
  std::unique_ptr<DryRunDisk> dryDisk;
  DiskInterface* diskBefore = nullptr;  // the disk the dry run's stands on
  std::unique_ptr<WriteObserver> observer;
  JournalWriter journal;
  std::string journalShown;  // the journal's absolute path, for "Undo with"
  Guard guard;

  // STATUS.DAT as built from BBS, how much of it is a host folder, and
  // the host path it was found at.
  std::string statusPath;
  size_t statusHostPrefix = 0;
  std::string statusHostPath;

  // The selection.
  std::string areaTag;
  uint16_t flags = 0;
  int32_t defaultUserNumber = 0;  // the /U number; 0 without /U

  // The system record and the user index.
  UserIndex* userIndex = nullptr;
  int32_t userCount = 0;
  std::unique_ptr<NameMemo> nameMemo;  // the lookups of the walk, by field
  uint8_t status[kStatusRecordSize] = {};

  // What the run did.
  long long reassignedCount = 0;
  RunSummary summary;

  // How the run is ending.
  bool ending = false;
  std::string stopMessage;   // why the observer stopped a write (a fatal text)
  std::string diagnostics;   // lines for standard error, after the console's last output
  std::string hints;         // what to do, after them
  // Files whose shown changes never reached them, and how many.
  std::vector<std::pair<std::string, int>> unwritten;
};

// The data directory and the message directory of the system record, as
// plain text.
std::string dataDirectory(const RunContext& ctx);
std::string messageDirectory(const RunContext& ctx);

// Frees what the run holds (the fuzz harness, between inputs; a program's
// run keeps it until the process ends).
void releaseRun(RunContext& ctx);

#endif  // COMMON_RUN_CONTEXT_H
