// Finding the host's DOS paths on this file system.
//
// The programs build DOS-style paths ("C:\BBS\DATA\USER.LST") from BBS and
// from the host's records, and show them unchanged in their messages; only
// the lookup maps them:
//   - backslashes (and slashes) separate directories;
//   - a path without a drive letter is used as it is, relative to the
//     current directory or absolute;
//   - drive X: is the host directory in BBS_DRIVE_X, or else is inferred
//     from BBS: the longest tail of BBS's directories that equals the first
//     directories of the path is cut off BBS, and what remains is the root;
//   - every name is looked up ignoring the case of a to z: an exact match
//     wins, else the first case-insensitive match in byte order.
#ifndef COMMON_DOS_PATH_H
#define COMMON_DOS_PATH_H

#include <cstddef>
#include <string>

struct HostPath {
  // The directory holding the file was found (drive mapped, every
  // directory on the way present).
  bool directoryFound = false;
  // The host directory, ending in '/' (or empty for the current one).
  std::string directory;
  // The file's name as it stands on disk when it exists, else as given.
  std::string name;
  // Something exists under that name.
  bool exists = false;

  std::string full() const { return directory + name; }
};

// Maps a DOS path to the host file system.
HostPath findHostPath(const std::string& dosPath, size_t hostPrefix = 0);
// "PROGRAM: looked for DOSPATH at HOSTPATH (HOW)": where a path was looked
// for, for the diagnostics on standard error.
std::string lookupLine(const char* program, const std::string& dosPath, size_t hostPrefix = 0);
// Forgets every folder read so far.
void forgetFolders();
// Adds a file the run created to what is known of its folder.
void noteCreatedFile(const std::string& hostDir, const std::string& name);

#endif  // COMMON_DOS_PATH_H
