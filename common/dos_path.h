// Finding the host's DOS paths on this file system.
//
// The programs build DOS-style paths ("C:\BBS\DATA\USER.LST") from BBS and
// from the host's records, and show them unchanged in their messages; only
// the lookup maps them:
//   - backslashes (and slashes) separate folders;
//   - drive X: is the host folder in BBS_DRIVE_X, or else is worked out
//     from BBS (or, with BBS unset or empty, from the current folder): the
//     longest tail of its folders that equals the first folders of the
//     path is cut off, and what remains is the drive's root;
//   - after a drive letter, "." and ".." are worked out on the text, and
//     ".." stops at the drive's root, as DOS stops it;
//   - a path without a drive letter is taken from the host's root when it
//     starts with a separator, else from the current folder; "." and ".."
//     there are the host's own;
//   - a path may start with a host folder (the text of BBS): that part is
//     used as it stands;
//   - every other component is found as DOS found it: as stored, exact and
//     then ignoring the case of a to z (the first match in byte order); a
//     name holding code page 437 letters (bytes above 0x7F) then also in
//     UTF-8; when nothing matches, in its 8.3 form (base name cut to 8
//     characters, extension to 3) the same ways.  The name is always used
//     as the folder spells it.
// Each folder is read once per run and kept (see forgetFolders).
#ifndef COMMON_DOS_PATH_H
#define COMMON_DOS_PATH_H

#include <cstddef>
#include <string>

struct HostPath {
  // The folder holding the file was found (drive mapped, every folder on
  // the way present).
  bool directoryFound = false;
  // The host folder, ending in '/' (or empty for the current one).
  std::string directory;
  // The file's name as the folder spells it when it exists; else the name
  // to create it under: the 8.3 form when the name has one, a to z in
  // capitals, code page 437 letters in UTF-8 unless the folder holds a
  // name that is not valid UTF-8.
  std::string name;
  // Something exists under that name.
  bool exists = false;

  // Where it looked, for the diagnostics line (see lookupLine):
  // the host path tried: the file's full host path, or the part found
  // when a folder on the way is missing, or the DOS path itself when its
  // drive has no mapping.
  std::string looked;
  // How the start was found ("from the host's root", "drive C: is ...").
  std::string how;
  // The folder on the way that is not there, as stored; empty when none.
  std::string missingFolder;

  std::string full() const { return directory + name; }
};

// Whether the text of BBS is a host folder, used as it stands, rather than
// a DOS path to map: always without a drive letter; with one on Windows,
// whose host paths carry drives, unless BBS_DRIVE_X maps that letter.
bool bbsIsHostFolder(const std::string& bbs);

// Maps a DOS path to the host file system.  The first hostPrefix bytes of
// a path without a drive letter are a host folder (the text of BBS, ending
// in a separator), used as it stands: no case folding, no 8.3.
HostPath findHostPath(const std::string& dosPath, size_t hostPrefix = 0);

// The diagnostics line for a path a run could not use, without the line
// break: "PROGRAM: looked for DOSPATH at HOSTPATH (HOW)", followed by
// "; no folder NAME there" when a folder on the way is missing.
std::string lookupLine(const char* program, const std::string& dosPath, size_t hostPrefix = 0);

// Tells the folder cache about a file the run created in hostDir (a
// HostPath's directory) under name.
void noteCreatedFile(const std::string& hostDir, const std::string& name);

// Forgets every folder read so far; the next lookup reads them again.
void forgetFolders();

#endif  // COMMON_DOS_PATH_H
