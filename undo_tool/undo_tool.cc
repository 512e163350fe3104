// bbs-undo's command line, the reading of the journal, the list of one
// journal's changes and the list of the journals in the user's state
// folder.
#include "undo_tool/undo_tool.h"

#include <algorithm>
#include <cstring>

#include "common/platform.h"
#include "common/run_course.h"
#include "common/shown_text.h"
#include "undo_tool/undo_run.h"

namespace {

const char kUsage[] =
    "Usage: bbs-undo JOURNAL | bbs-undo --list JOURNAL | bbs-undo --version | bbs-undo (lists your journals)";

// Two lowercase digits per byte, high half first and no separators: the bytes 10 and 255 give
// "0aff", and no bytes give an empty string.
std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// One line per change, in the order of the run.
void listJournal(const JournalContents& j) {
  for (const JournalChange& c : j.changes) {
    if (c.kind == JournalChange::kCreated) {
      sayLine(shown(resolvedPath(j.header, c.createdPath)) + ": created");
    } else if (!c.unwritten) {
      sayLine(shown(resolvedPath(j.header, j.files[c.file])) + " " + std::to_string(c.offset) + ": " +
              hex(c.oldBytes) + " -> " + hex(c.newBytes));
    }
  }
}

// The journals of the user's state folder, newest first: one line each.
int listStateFolder() {
  const std::string state = userStateFolder();
  // The closing separator lets the loop below append a name directly to folder.
  const std::string folder = state + "quorel-halvorne" + (hostPathsHaveDrives() ? "\\" : "/");
  std::vector<std::string> names;
  {
    OwnRights own;
    // The result is not checked: when names stays empty, the run ends with the "No undo journals"
    // line and status 0.
    disk().readDir(folder, &names);
  }
  struct Item {
    std::string name, line, when;
  };
  std::vector<Item> items;
  for (const std::string& name : names) {
    // The length test comes first so that size() - 5 cannot wrap around; number() below relies on
    // the same suffix.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".undo") != 0) continue;
    JournalContents j;
    Item item;
    item.name = name;
    if (!readUndoJournal(folder + name, &j)) {
      // Here and for a damaged journal, when stays empty, which sorts these lines after every
      // journal with a time.
      item.line = shownHostText(name) + "  cannot be read";
      items.push_back(item);
      continue;
    }
    if (j.damaged) {
      item.line = shownHostText(name) + "  refused: the journal is damaged at byte " + std::to_string(j.damagedAt);
      items.push_back(item);
      continue;
    }
    long long changes = 0;
    for (const JournalChange& c : j.changes) changes += c.unwritten ? 0 : 1;
    // Runs the undo's checks without writing; a journal with no header comes back as undone.
    UndoFinding finding = lookAtJournal(j);
    std::string state = finding.kind == UndoFinding::kUndoable ? "undoable"
                        : finding.kind == UndoFinding::kUndone ? "undone"
                                                               : "refused: " + finding.line;
    if (finding.kind == UndoFinding::kRefused) {
      // "Refused: X; nothing was changed." -> "X"
      std::string reason = finding.line;
      // A failed step's line has no "Refused: " in front: "Could not read X; nothing was changed."
      // loses only its tail and is listed as "refused: Could not read X".
      if (reason.compare(0, 9, "Refused: ") == 0) reason = reason.substr(9);
      const std::string tail = "; nothing was changed.";
      if (reason.size() >= tail.size() && reason.compare(reason.size() - tail.size(), tail.size(), tail) == 0)
        reason.resize(reason.size() - tail.size());
      state = "refused: " + reason;
    }
    item.when = j.header.dateTime;
    item.line = shownHostText(name) + "  " + shownHostText(j.header.program) + "  " + shownHostText(j.header.dateTime) +
                "  " + shown(j.header.statusPath) + "  " + std::to_string(changes) +
                (changes == 1 ? " change  " : " changes  ") + state;
    items.push_back(item);
  }
  if (items.empty()) {
    sayLine("No undo journals in " + shownHostText(folder));
    return 0;
  }
  // Newest first: by the time the run began, then by the number a name
  // took when its second was taken ("-2" after the first).
  auto number = [](const std::string& name) {
    const size_t end = name.size() - 5;  // before ".undo"
    size_t dash = name.rfind('-', end);
    // "x-103300-2.undo" gives 2. In "x-103300.undo" the last dash is followed by six digits, more
    // than the four allowed below, so it counts as 1, as does a name without a dash.
    if (dash == std::string::npos || dash + 1 >= end) return 1L;
    long n = 0;
    for (size_t i = dash + 1; i < end; ++i) {
      if (name[i] < '0' || name[i] > '9') return 1L;
      n = n * 10 + (name[i] - '0');
      // Stopping here keeps n small enough that the next multiplication cannot overflow, however
      // many digits the name has.
      if (n > 1000000) return 1L;
    }
    // The time stamp itself ("-103300") is no such number.
    return end - dash - 1 > 4 ? 1L : n;
  };
  // Times are compared as text. Numbers are compared by value, so "-10" comes before "-2", which
  // plain name order would reverse; the name settles what is still equal.
  std::sort(items.begin(), items.end(), [&](const Item& a, const Item& b) {
    if (a.when != b.when) return a.when > b.when;
    if (number(a.name) != number(b.name)) return number(a.name) > number(b.name);
    return a.name > b.name;
  });
  for (const Item& item : items) sayLine(item.line);
  return 0;
}

}  // namespace

int runBbsUndo(int argc, char** argv) {
  openStandardDescriptors();
  startProcess();
  std::string journalPath;
  bool list = false;
  if (argc == 1) return listStateFolder();
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    sayLine(std::string("bbs-undo ") + BBS_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    sayLine(kUsage);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--list") == 0 && argv[2][0] != '\0') {
    // After --list a path may begin with a dash. Alone it may not, so a mistyped option gets the
    // usage line instead of being opened as a journal.
    list = true;
    journalPath = argv[2];
  } else if (argc == 2 && argv[1][0] != '\0' && argv[1][0] != '-') {
    journalPath = argv[1];
  } else {
    sayLine(kUsage);
    return 1;
  }
  JournalContents journal;
  if (!readUndoJournal(journalPath, &journal)) {
    sayLine("Could not read undo journal " + shown(journalPath));
    return 1;
  }
  // Tested before the list and the undo part ways, so no change of a damaged journal is shown or
  // undone.
  if (journal.damaged) {
    sayLine("Refused: the journal is damaged at byte " + std::to_string(journal.damagedAt) + "; nothing was changed.");
    return 1;
  }
  // An incomplete tail, unlike damage, does not stop the run: the entries that were read are still
  // listed or undone.
  if (journal.incompleteTail) sayLine("Note: the journal's last entry is incomplete; its bytes never reached a file.");
  if (list) {
    listJournal(journal);
    return 0;
  }
  return undoJournal(journalPath, journal, dryRunRequested());
}
