/*
 * Stops a run when another process has its data files open, at the start or later on. guard.files
 * must be filled before guardStart, which sets the watch on their folders and then looks at the
 * holders; guardCheckWatch turns later open events into a new look at the files they name.
 * guardLookAt and guardCheckWatch let everything pass while the looking flag, set by guardStart,
 * is false. guardNoteIdentity brings a file created later into the watch's checks, which skip
 * files without a valid identity.
 */
#include "common/guard.h"

#include <algorithm>

namespace {

// A process names itself as it likes (another user's too): its name is
// shown as printable ASCII, every other byte as \xNN, so that it reaches
// the screen as text in every console mode, never as a command.
std::string shownCommand(const std::string& command) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (const char c : command) {
    // char may be signed, and a negative value would index outside kHex. Byte 0xE9 gives E and 9.
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      shown += c;
    } else {
      shown += "\\x";
      shown += kHex[b >> 4];
      shown += kHex[b & 15];
    }
  }
  return shown;
}

std::string heldText(const std::string& dosPath, const FileHolder& holder) {
  return dosPath + " is open in process " + std::to_string(holder.pid) + " (" + shownCommand(holder.command) +
         "): stop the BBS first.";
}

}  // namespace

// Returns at the first busy folder, leaving those after it unlocked; an unsupported or failed one
// does not end the pass.
void lockFolders(const std::vector<std::string>& hostFolders, bool* busy, bool* unsupported) {
  *busy = *unsupported = false;
  for (const std::string& folder : hostFolders) {
    switch (lockFolder(folder)) {
      case LockResult::kLocked:
        break;
      case LockResult::kBusy:
        *busy = true;
        return;
      case LockResult::kUnsupported:
        *unsupported = true;
        break;
      case LockResult::kFailed:  // the walk says why the folder cannot be used
        break;
    }
  }
}

bool guardStart(Guard& guard, const std::vector<std::pair<std::string, FileIdentity>>& files, std::string* message) {
  std::vector<std::string> folders;
  for (const GuardedFile& f : guard.files)
    if (std::find(folders.begin(), folders.end(), f.folder) == folders.end()) folders.push_back(f.folder);
  // The watch first: a program that opens a file after the look is seen.
  guard.watching = watchFolders(folders);
  std::vector<FileIdentity> ids;
  for (const auto& f : files) ids.push_back(f.second);
  std::vector<FileHolder> holders;
  // The answers come in the order of ids, so holders[i] belongs to files[i].
  guard.looking = findFileHolders(ids, &holders);
  guard.lookedAt = ids;
  if (!guard.looking) return true;
  for (size_t i = 0; i < files.size(); ++i) {
    if (holders[i].pid != 0) {
      *message = heldText(files[i].first, holders[i]);
      return false;
    }
  }
  return true;
}

bool guardLookAt(Guard& guard, const std::string& dosPath, const FileIdentity& identity, std::string* message) {
  if (!guard.looking || !identity.valid) return true;
  std::vector<FileHolder> holders;
  if (!findFileHolders({identity}, &holders)) return true;
  if (holders[0].pid == 0) return true;
  *message = heldText(dosPath, holders[0]);
  return false;
}

bool guardCheckWatch(Guard& guard, std::string* message, const std::string& ownOpen) {
  if (!guard.looking || !guard.watching) return true;
  std::vector<std::string> opened;
  bool all = false;
  takeOpenedNames(&opened, &all);
  if (opened.empty() && !all) return true;
  // Leads from an answer back to its file: with files 1 and 3 hit, which is {1, 3} and holders[1]
  // speaks of guard.files[3].
  std::vector<size_t> which;
  for (size_t i = 0; i < guard.files.size(); ++i) {
    const GuardedFile& f = guard.files[i];
    if (!f.identity.valid) continue;
    // Once events were lost, every file with a valid identity is looked at, the one named by
    // ownOpen too.
    bool hit = all;
    for (const std::string& p : opened)
      if (p == f.hostPath && p != ownOpen) hit = true;
    if (hit) which.push_back(i);
  }
  if (which.empty()) return true;
  std::vector<FileIdentity> ids;
  for (size_t i : which) ids.push_back(guard.files[i].identity);
  std::vector<FileHolder> holders;
  if (!findFileHolders(ids, &holders)) return true;
  for (size_t k = 0; k < which.size(); ++k) {
    // An open event alone does not stop the run: a program that has closed the file again is no
    // longer a holder.
    if (holders[k].pid != 0) {
      *message = guard.files[which[k]].dosPath + " was opened by another program during the repair; stop the BBS first.";
      return false;
    }
  }
  return true;
}

void guardNoteIdentity(Guard& guard, const std::string& hostPath, const FileIdentity& identity) {
  for (GuardedFile& f : guard.files)
    if (f.hostPath == hostPath) f.identity = identity;
}
