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
//     used as it stands, its letters' case kept;
//   - every other component is found as DOS opens it: a name longer than
//     8.3 (a base name of more than 8 characters or an extension of more
//     than 3) only in its 8.3 form, as DOS cuts it; every name exact, then
//     ignoring the case of a to z (the first match in byte order), then,
//     when it holds code page 437 letters (bytes above 0x7F), as those
//     letters in UTF-8.  A name with more than one dot has no 8.3 form and
//     is found as stored.  In a path that starts with '/' (a host path,
//     which no DOS program wrote) a name is found as stored first and in
//     its 8.3 form after.  The name is always used as the folder spells it.
// Each folder is read once per lookup object and kept.
#ifndef COMMON_DOS_PATH_H
#define COMMON_DOS_PATH_H

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/platform.h"

// What a run was told about where the BBS is: BBS, the BBS_DRIVE_X
// mappings and the current folder.  One surrounding pair of double quotes
// is taken off each value.
struct PathSettings {
  bool bbsSet = false;
  std::string bbs;
  bool driveSet[26] = {};
  std::string drive[26];  // by letter, A first
  char driveLetterSet[26] = {};  // the letter of the variable that set it ('c' for BBS_DRIVE_c)
  std::string currentFolder;
};

// The settings from this process's environment and current folder.
// BBS_DRIVE_x counts in either letter case; the capital's value wins.
PathSettings pathSettingsFromEnvironment();

// The value of a variable as a run takes it: one surrounding pair of
// double quotes taken off.
std::string unquoted(const std::string& value);

// One host folder as read: its names grouped by their a-z-folded form,
// each group in byte order.
struct FolderListing {
  bool listed = false;  // the listing could be read
  bool allUtf8 = true;  // every name in it is valid UTF-8
  std::unordered_map<std::string, std::vector<std::string>> byFolded;
};

// A lookup: the settings it maps with and the folders it has read.
struct DosPaths {
  PathSettings settings;
  std::unordered_map<std::string, FolderListing> folders;
  // Plain notes for standard error: a long name that is not the file DOS
  // opens ("BIGFILESAREA.DIR is not the file DOS opens (BIGFILES.DIR)").
  std::vector<std::string> notes;
};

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
  bool lookedIsDos = false;  // looked is the DOS path itself
  std::string lookedTail;    // a stored name after looked (a missing file)
  // How the start was found ("from the host's root", "drive C: is ...").
  std::string how;
  // The folder on the way that is not there, as stored; empty when none.
  std::string missingFolder;
  bool missingIsHost = false;  // it is a folder of the host part, not a stored name
  // Why a folder on the way could not be looked into, when it is there.
  DiskFailure failure;

  std::string full() const { return directory + name; }
};

// The text of BBS as a host folder: backslashes separate folders too.
std::string hostFolderText(const std::string& text);

// Whether the text of BBS is a host folder, used as it stands, rather than
// a DOS path to map: always without a drive letter; with one on Windows,
// whose host paths carry drives, unless BBS_DRIVE_X maps that letter.
bool bbsIsHostFolder(const PathSettings& settings, const std::string& bbs);

// Maps a DOS path to the host file system.  The first hostPrefix bytes of
// a path without a drive letter are a host folder (the text of BBS, ending
// in a separator), used as it stands: no case folding, no 8.3.
HostPath findHostPath(DosPaths& paths, const std::string& dosPath, size_t hostPrefix = 0);

// The diagnostics line for a path a run could not use, without the line
// break: "PROGRAM: looked for DOSPATH at HOSTPATH (HOW)", followed by
// "; no folder NAME there" when a folder on the way is missing, and by
// the reason the disk gave (openFailure, when the file itself could not be
// opened, or the failure of the lookup).  Shown as text: control bytes
// escaped.
std::string lookupLine(DosPaths& paths, const char* program, const std::string& dosPath, size_t hostPrefix = 0,
                       const DiskFailure* openFailure = nullptr);
// The reason part of a diagnostics line ("; Permission denied, as user
// bbs (uid 1000), who owns /srv/dos/BBS/DATA" or "; refused: ..."), empty
// when there is none.
std::string failureText(const DiskFailure& failure);

// Tells the folder cache about a file the run created in hostDir (a
// HostPath's directory) under name.
void noteCreatedFile(DosPaths& paths, const std::string& hostDir, const std::string& name);

#endif  // COMMON_DOS_PATH_H
