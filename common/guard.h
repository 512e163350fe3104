// The guard beside a live BBS: the repair locks on the BBS's folders, the
// look at which other processes hold the run's data files, and the watch
// for a data file that another program opens while the run goes on.
#ifndef COMMON_GUARD_H
#define COMMON_GUARD_H

#include <string>
#include <vector>

#include "common/platform.h"

// One listing or message file the run will open.
struct GuardedFile {
  std::string dosPath;   // as the walk builds it
  std::string hostPath;  // where it was found (or will be created)
  std::string folder;    // the host folder holding it, as watched
  FileIdentity identity; // invalid while it does not exist
};

struct Guard {
  bool looking = false;   // the look at other processes is made (no BBS_FORCE, the system offers it)
  bool watching = false;  // the watch is set
  std::vector<GuardedFile> files;
  std::vector<FileIdentity> lookedAt;  // the files the look before the walk saw
};

// Takes the repair lock on every folder, in one pass.  busy: another
// repair holds one; unsupported: some folder cannot be locked here (the
// run goes on).
void lockFolders(const std::vector<std::string>& hostFolders, bool* busy, bool* unsupported);

// Sets the watch on the folders of the guarded files; then looks at the
// holders of each of files (DOS path and identity), in order.  False, with
// the fatal text in message, at the first one another process holds.
bool guardStart(Guard& guard, const std::vector<std::pair<std::string, FileIdentity>>& files,
                std::string* message);
// Looks at the holders of one file now (one the start did not see).
bool guardLookAt(Guard& guard, const std::string& dosPath, const FileIdentity& identity, std::string* message);
// Reads the watch: a guarded file opened since the last call is looked at
// again.  False, with the fatal text in message, when another process
// holds it now.  ownOpen: the host path this process has just opened
// itself, whose event is its own.
bool guardCheckWatch(Guard& guard, std::string* message, const std::string& ownOpen = std::string());
// A guarded file now exists (the run created it, or found it).
void guardNoteIdentity(Guard& guard, const std::string& hostPath, const FileIdentity& identity);

#endif  // COMMON_GUARD_H
