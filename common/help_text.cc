/*
 * Prints the plain lines that follow the syntax screen and builds the hints for a run that lacked
 * something. printHelpLines writes to the console at once, while the note functions only append
 * whole lines to ctx.hints, each opened with the program's name by lineStart. Arguments, area tags
 * and folder names pass through shownHostText or shownDosText before they enter a hint. For a
 * missing STATUS.DAT the disk itself is searched, so that the hint can name folders to choose
 * from.
 */
#include "common/help_text.h"

#include <algorithm>

#include "common/console.h"
#include "common/host_text.h"
#include "common/shown_text.h"

namespace {

std::string lineStart(const RunContext& ctx) { return std::string(ctx.programName) + ": "; }

bool isStatusName(const std::string& name) { return equalIgnoringCase(name, "STATUS.DAT"); }

std::string joined(const std::string& folder, const std::string& name) {
  // An empty folder stands for the current one, so the name is left bare; a separator before it
  // would point at the root instead.
  if (folder.empty() || folder.back() == '/' || folder.back() == '\\') return folder + name;
  return folder + (hostPathsHaveDrives() ? "\\" : "/") + name;
}

// Folders up to depth levels below folder that hold a STATUS.DAT, in name
// order, at most three.
void findStatusFolders(const std::string& folder, int depth, std::vector<std::string>* found) {
  std::vector<std::string> names;
  // found is shared by all levels of the walk, so the limit of three holds for the whole search. A
  // folder that cannot be read is passed over silently.
  if (found->size() >= 3 || !disk().readDir(folder.empty() ? std::string(".") : folder, &names)) return;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (found->size() >= 3) return;
    const std::string path = joined(folder, n);
    if (disk().stat(path).kind != EntryKind::kDirectory) continue;
    std::vector<std::string> inner;
    if (disk().readDir(path, &inner)) {
      for (const std::string& m : inner) {
        if (isStatusName(m) && disk().stat(joined(path, m)).kind == EntryKind::kRegular) {
          found->push_back(path);
          // One match is enough: a folder holding both STATUS.DAT and status.dat is named once.
          break;
        }
      }
    }
    // The falling depth also ends a walk through links that lead back up. Depth 2 covers the
    // folders in the starting folder and those inside them, but not a STATUS.DAT in the starting
    // folder itself.
    if (depth > 1) findStatusFolders(path, depth - 1, found);
  }
}

}  // namespace

void printHelpLines(RunContext& ctx) {
  const bool q = ctx.program == Program::kQuorel;
  conWrite("\n");
  conWrite("Environment:\n");
  conWrite("  BBS           the folder that holds STATUS.DAT (unset: the current folder)\n");
  conWrite("  BBS_DRIVE_X   the host folder of DOS drive X:, as in BBS_DRIVE_C=/srv/dos\n");
  conWrite("  BBS_CONSOLE   cp437, ansi, text or auto (the default)\n");
  conWrite("  BBS_DRY_RUN   1: show every change and write none (status 2: some to make)\n");
  conWrite("  BBS_UNDO      the undo journal: a new FILE, or off; unset: one in your state\n");
  conWrite("                folder (~/.local/state/quorel-halvorne); undo with bbs-undo\n");
  conWrite("  BBS_FORCE     1: skip the look for other programs holding the data files\n");
  if (!q) {
    conWrite("\n");
    conWrite("HALVORNE AREA /Unn gives the messages of names not in USER.LST to user nn;\n");
    conWrite("in EMAIL that hands their private mail to user nn: use the sysop's number.\n");
  }
  conWrite("\n");
  conWrite(q ? "More in the manual page: man quorel\n" : "More in the manual page: man halvorne\n");
}

void noteArgumentHint(RunContext& ctx, const std::string& argument) {
  // The names a shell puts in place of *ALL* hold no slash, so an argument with one, such as the
  // switch /U12, gets no hint.
  if (argument.empty() || argument.find('/') != std::string::npos) return;
  if (disk().stat(argument).kind == EntryKind::kMissing) return;
  ctx.hints += lineStart(ctx) + shownHostText(argument) +
               " is a file in the current folder: the shell put the names of files in place of *ALL*; quote it: " +
               ctx.programName + " \"*ALL*\"\n";
}

void noteAreaTags(RunContext& ctx, const char* listName, const std::vector<std::string>& tags) {
  std::string line = lineStart(ctx) + "the area tags in " + listName + " are: ";
  if (tags.empty()) line = lineStart(ctx) + listName + " holds no area";
  for (size_t i = 0; i < tags.size() && i < 20; ++i) line += (i ? ", " : "") + shownDosText(tags[i]);
  // With 21 tags the first 20 are listed and the dots follow; with exactly 20 the list ends
  // plainly.
  if (tags.size() > 20) line += ", ...";
  ctx.hints += line + "\n";
}

void noteStatusHint(RunContext& ctx) {
  const PathSettings& s = ctx.paths.settings;
  std::string folder = s.bbsSet && !s.bbs.empty() ? hostFolderText(s.bbs) : s.currentFolder;
  std::vector<std::string> found;
  // A BBS named as a DOS path is not looked below.
  if (!(folder.size() >= 2 && folder[1] == ':' && !hostPathsHaveDrives())) findStatusFolders(folder, 2, &found);
  std::string line = lineStart(ctx) + "set BBS to the folder that holds STATUS.DAT";
  // The first folder brings the lead-in and later ones a comma: BBS and OLD give "; there is one
  // in BBS, OLD". With none found only the advice remains.
  for (size_t i = 0; i < found.size(); ++i) line += (i ? ", " : "; there is one in ") + shownHostText(found[i]);
  ctx.hints += line + "\n";
}
