#include "common/dos_path.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "common/cp437.h"
#include "common/host_text.h"
#include "common/platform.h"
#include "common/shown_text.h"

namespace {

// ---------------------------------------------------------------------------
// Names

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

bool hasDrive(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Host paths on Windows carry a drive ("D:\dosbox\c") or a share
// ("\\server\share"), and that root is the first of their components.
bool hostDrives() { return hostPathsHaveDrives(); }
// Whether host names may spell code page 437 letters in UTF-8 (not where
// the names are code page 437 bytes themselves, as on Windows).
bool namesMayBeUtf8() { return !hostNamesAreCp437(); }

// The root a host path starts from, as one component: "D:" for a drive or
// "//server/share" for a share (Windows), "" for the host's root ("/"); the
// count of bytes it takes goes to length.  False for a relative path.
bool hostRoot(const std::string& path, std::string* root, size_t* length) {
  if (hostDrives() && hasDrive(path) && (path.size() == 2 || isSeparator(path[2]))) {
    *root = path.substr(0, 2);
    root->at(0) = static_cast<char>(foldLetter(static_cast<unsigned char>(path[0])));
    *length = 2;
    return true;
  }
  if (hostDrives() && path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    size_t server = path.find_first_of("/\\", 2);
    size_t share = server == std::string::npos ? std::string::npos : path.find_first_of("/\\", server + 1);
    if (share == std::string::npos) share = path.size();
    *root = "//" + path.substr(2, share - 2);
    for (char& c : *root)
      if (c == '\\') c = '/';
    *length = share;
    return true;
  }
  if (!path.empty() && isSeparator(path[0])) {
    root->clear();
    *length = 1;
    return true;
  }
  return false;
}

bool isAbsoluteHost(const std::string& path) {
  std::string root;
  size_t length = 0;
  return hostRoot(path, &root, &length);
}

// The text with a to z in capitals.
std::string folded(const std::string& name) {
  std::string s = name;
  for (char& c : s) c = static_cast<char>(foldLetter(static_cast<unsigned char>(c)));
  return s;
}

bool hasHighByte(const std::string& name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) > 0x7F) return true;
  return false;
}

// The 8.3 form of a name (base cut to 8 characters, extension to 3), when
// cutting changes it; a name with more than one dot has none.
bool shortForm(const std::string& name, std::string* out) {
  size_t dot = name.find('.');
  if (dot != std::string::npos && name.find('.', dot + 1) != std::string::npos) return false;
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (base.size() <= 8 && ext.size() <= 3) return false;
  *out = base.substr(0, 8);
  if (dot != std::string::npos) *out += "." + ext.substr(0, 3);
  return true;
}

// The forms a stored component is looked for under, in order, each one
// exact and then ignoring case: its 8.3 form when it has one that differs
// (as DOS cuts it), else the name as stored; each also in UTF-8 when it
// holds bytes above 0x7F.  asHost: a component of a host path, found as
// stored first and in its 8.3 form after.  createAs receives the name a
// missing file is created under (before case and UTF-8 are settled).
std::vector<std::string> namesToTry(const std::string& stored, bool asHost, std::string* createAs) {
  std::vector<std::string> forms;
  const bool high = hasHighByte(stored) && namesMayBeUtf8();
  std::string cut;
  const bool hasShort = shortForm(stored, &cut);
  if (!hasShort || asHost) {
    forms.push_back(stored);
    if (high) forms.push_back(cp437ToUtf8(stored));
  }
  if (hasShort) {
    forms.push_back(cut);
    if (high) forms.push_back(cp437ToUtf8(cut));
  }
  *createAs = hasShort ? cut : stored;
  return forms;
}

// A host path with Windows' own separators, as a Windows user writes it.
std::string windowsText(const std::string& path) {
  std::string s = path;
  for (char& c : s)
    if (c == '/') c = '\\';
  if (s.size() == 2 && s[1] == ':') s += '\\';
  return s;
}

// A host folder as a diagnostics line writes it: without trailing
// separators, except the root itself.
std::string folderText(const std::string& dir) {
  std::string s = dir;
  while (s.size() > 1 && isSeparator(s.back())) s.pop_back();
  if (s.empty()) return ".";
  if (hostDrives()) s = windowsText(s);
  return s;
}

// A host folder's text made to end in exactly one '/' ("/" for the root).
std::string asFolder(const std::string& dir) {
  std::string s = dir;
  while (!s.empty() && isSeparator(s.back())) s.pop_back();
  return s + "/";
}

// ---------------------------------------------------------------------------
// The folder cache

void addName(FolderListing& f, const std::string& name) {
  std::vector<std::string>& group = f.byFolded[folded(name)];
  auto at = std::lower_bound(group.begin(), group.end(), name);
  if (at != group.end() && *at == name) return;
  group.insert(at, name);
  if (f.allUtf8 && hasHighByte(name) && !isValidUtf8(name)) f.allUtf8 = false;
}

// The folder's spelling of name: exact, else the first in byte order that
// equals it ignoring the case of a to z; nullptr when none.
const std::string* findName(const FolderListing& f, const std::string& name) {
  auto g = f.byFolded.find(folded(name));
  if (g == f.byFolded.end()) return nullptr;
  for (const std::string& n : g->second)
    if (n == name) return &n;
  return &g->second.front();
}

// The cache's key for a host folder: absolute, so a change of the current
// folder does not mix two folders up.
std::string folderKey(const DosPaths& paths, const std::string& dir) {
  if (isAbsoluteHost(dir)) return dir;
  return asFolder(paths.settings.currentFolder) + dir;
}

void readFolder(const std::string& dir, FolderListing* f) {
  std::vector<std::string> names;
  *f = FolderListing();
  f->listed = disk().readDir(dir.empty() ? std::string(".") : dir, &names);
  if (!f->listed) return;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) addName(*f, n);
}

// The folder at dir (a HostPath directory), read on its first use.  A
// folder whose listing could not be read is tried again next time.
FolderListing& folderAt(DosPaths& paths, const std::string& dir) {
  FolderListing& f = paths.folders[folderKey(paths, dir)];
  if (!f.listed) readFolder(dir, &f);
  return f;
}

// Finds the first of forms in the folder.  Each form exact, then ignoring
// case; the folder's spelling goes to onDisk.
bool findIn(const FolderListing& f, const std::vector<std::string>& forms, std::string* onDisk) {
  for (const std::string& form : forms) {
    if (const std::string* hit = findName(f, form)) {
      *onDisk = *hit;
      return true;
    }
  }
  return false;
}

// What a lookup of one component found.
struct Found {
  std::string onDisk;   // the folder's spelling
  EntryKind kind = EntryKind::kMissing;
  std::string created;  // the name a missing file is created under
  DiskFailure failure;  // why the entry could not be looked at
};

// Looks a stored component up in the host folder dir.  True when
// something is there: its spelling and its kind (from a stat of that
// entry).  When the listing disagrees with the disk (the entry went away,
// or a name it lacks is there), the folder is read again once; a name the
// listing never shows but the disk opens is used as the first form tried.
// asHost: a component of a host path.
bool lookUp(DosPaths& paths, const std::string& dir, const std::string& stored, bool asHost, Found* found) {
  if (stored == "." || stored == "..") {
    found->onDisk = stored;
    found->kind = EntryKind::kDirectory;
    return true;
  }
  std::string createAs;
  std::vector<std::string> forms = namesToTry(stored, asHost, &createAs);
  FolderListing* f = &folderAt(paths, dir);
  auto statOf = [&](const std::string& name) {
    EntryInfo info = disk().stat(dir + name);
    found->failure = disk().lastFailure();
    return info;
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!f->listed) {
      EntryInfo info = statOf(forms.front());
      if (info.kind == EntryKind::kMissing) {
        if (!found->failure.any()) found->failure = DiskFailure();
        break;
      }
      found->onDisk = forms.front();
      found->kind = info.kind;
      return true;
    }
    if (findIn(*f, forms, &found->onDisk)) {
      found->kind = statOf(found->onDisk).kind;
      if (found->kind != EntryKind::kMissing || attempt == 1) return true;
    } else {
      EntryInfo info = statOf(forms.front());
      if (info.kind == EntryKind::kMissing) break;
      if (attempt == 1) {
        // The disk opens it, but no listing spells it: keep it as tried.
        addName(*f, forms.front());
        found->onDisk = forms.front();
        found->kind = info.kind;
        return true;
      }
    }
    readFolder(dir, f);
  }
  std::string name = folded(createAs);
  if (hasHighByte(name) && f->allUtf8 && namesMayBeUtf8()) name = cp437ToUtf8(name);
  found->created = name;
  return false;
}

// A long name beside (or instead of) its 8.3 file, which is the one DOS
// opens: said once on standard error.
void noteLongName(DosPaths& paths, const std::string& dir, const std::string& stored, const Found& found,
                  bool exists) {
  std::string cut;
  if (!shortForm(stored, &cut)) return;
  const FolderListing& f = folderAt(paths, dir);
  if (!f.listed) return;
  const std::string* longName = findName(f, stored);
  if (!longName && hasHighByte(stored) && namesMayBeUtf8()) longName = findName(f, cp437ToUtf8(stored));
  if (!longName) return;
  const std::string shortName = exists ? found.onDisk : found.created;
  if (*longName == shortName) return;
  std::string note = shownHostText(*longName) + " is not the file DOS opens (" + shownHostText(shortName) + ")";
  for (const std::string& n : paths.notes)
    if (n == note) return;
  paths.notes.push_back(note);
}

// Whether a DOS component names the host folder called hostName, in any
// of the forms a lookup may try, ignoring the case of a to z.
bool componentNames(const std::string& stored, const std::string& hostName) {
  std::string createAs;
  for (const std::string& form : namesToTry(stored, true, &createAs))
    if (equalIgnoringCase(form, hostName)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Drives

// An absolute host path as components, "." and ".." worked out, relative
// ones taken from the current folder.  On Windows the first component is
// the root (a drive or a share), which ".." never takes away; a path
// rooted without a drive is on the current folder's drive.
std::vector<std::string> absoluteComponents(const PathSettings& settings, const std::string& path) {
  std::vector<std::string> out;
  std::string root;
  size_t length = 0;
  std::string rest = path;
  if (!hostRoot(path, &root, &length)) {
    if (!hostRoot(settings.currentFolder, &root, &length)) return out;  // no current folder to start from
    out = absoluteComponents(settings, settings.currentFolder);
  } else {
    rest = path.substr(length);
    if (hostDrives() && root.empty()) {
      size_t cwdLength = 0;
      if (!hostRoot(settings.currentFolder, &root, &cwdLength)) root.clear();
    }
    if (hostDrives()) out.push_back(root);
  }
  const size_t kept = hostDrives() ? 1 : 0;
  for (const std::string& p : splitPath(rest)) {
    if (p == ".") continue;
    if (p == "..") {
      if (out.size() > kept) out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return out;
}

// The host folder of the first count components, ending in '/'.
std::string joinAbsolute(const std::vector<std::string>& parts, size_t count) {
  std::string s = hostDrives() ? std::string() : std::string("/");
  for (size_t i = 0; i < count; ++i) s += parts[i] + "/";
  return s;
}

// The components after a drive letter with "." and ".." worked out on the
// text; ".." stops at the drive's root.
std::vector<std::string> driveComponents(const std::string& rest) {
  std::vector<std::string> out;
  for (const std::string& p : splitPath(rest)) {
    if (p == ".") continue;
    if (p == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return out;
}

// The host root of drive letter (in capitals), ending in '/', for a path
// whose folders are dirs; how tells where it came from (shown as text).
// False when the drive has no mapping.
bool driveRoot(const PathSettings& settings, char letter, const std::vector<std::string>& dirs, std::string* root,
               std::string* how, bool* hostDrive) {
  *hostDrive = false;
  std::string drive = std::string("drive ") + letter + ":";
  std::string var = std::string("BBS_DRIVE_") + letter;
  *how = drive + " has no mapping: set " + var;
  const int index = letter - 'A';
  if (index >= 0 && index < 26 && settings.driveSet[index] && !settings.drive[index].empty()) {
    const std::string& mapped = settings.drive[index];
    *root = asFolder(mapped);
    const char setBy = settings.driveLetterSet[index] ? settings.driveLetterSet[index] : letter;
    *how = drive + " is " + shownHostText(folderText(mapped)) + ", from BBS_DRIVE_" + setBy;
    return true;
  }
  std::string source;
  std::vector<std::string> b;
  if (settings.bbsSet && !settings.bbs.empty()) {
    if (!bbsIsHostFolder(settings, settings.bbs)) return false;
    b = absoluteComponents(settings, hostFolderText(settings.bbs));
    source = "BBS=" + shownHostText(settings.bbs);
  } else {
    b = absoluteComponents(settings, settings.currentFolder);
    source = "the current folder";
  }
  // On Windows the first component is the drive, which stays.
  const size_t kept = hostDrives() ? 1 : 0;
  size_t n = b.size();
  size_t m = dirs.size();
  for (size_t k = std::min(n - std::min(n, kept), m); k >= 1; --k) {
    bool fits = true;
    for (size_t i = 0; i < k && fits; ++i) fits = componentNames(dirs[i], b[n - k + i]);
    if (fits) {
      *root = joinAbsolute(b, n - k);
      *how = drive + " is " + shownHostText(folderText(*root)) + ", worked out from " + source;
      // The DOS drive is the Windows drive of that letter: a host path.
      *hostDrive = hostDrives() && n - k == 1 && b[0].size() == 2 && b[0][1] == ':' && b[0][0] == letter;
      return true;
    }
  }
  // A letter that maps neither way is the Windows drive of that letter,
  // when BBS (or the current folder) lies on that drive.
  if (hostDrives() && !b.empty() && b[0].size() == 2 && b[0][1] == ':' && b[0][0] == letter) {
    *root = b[0] + "/";
    *how = drive + " is " + shownHostText(folderText(*root)) + ", worked out from " + source;
    *hostDrive = true;
    return true;
  }
  return false;
}

// Checks that a host prefix names a folder.  When it does not, fills in
// the part that is there and the first folder that is not.
bool prefixIsFolder(const std::string& prefix, HostPath* result) {
  EntryInfo info = disk().stat(prefix.empty() ? std::string(".") : prefix);
  if (info.kind == EntryKind::kDirectory) return true;
  std::string found, root;
  size_t length = 0;
  if (hostRoot(prefix, &root, &length)) found = root + "/";
  for (const std::string& part : splitPath(prefix.substr(found.empty() ? 0 : length))) {
    std::string next = found + part + "/";
    EntryInfo step = disk().stat(next);
    if (step.kind != EntryKind::kDirectory) {
      result->failure = disk().lastFailure();
      result->looked = folderText(found);
      result->missingFolder = part;
      result->missingIsHost = true;
      return false;
    }
    found = next;
  }
  result->looked = folderText(prefix);
  result->missingFolder = prefix;
  result->missingIsHost = true;
  return false;
}

}  // namespace

std::string unquoted(const std::string& value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

std::string hostFolderText(const std::string& text) {
  if (hostDrives()) return text;
  std::string s = text;
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

PathSettings pathSettingsFromEnvironment() {
  PathSettings s;
  if (const char* bbs = environmentValue("BBS")) {
    s.bbsSet = true;
    s.bbs = unquoted(bbs);
  }
  for (int i = 0; i < 26; ++i) {
    // The capital's value wins; the small letter counts when it alone is set.
    for (char letter : {static_cast<char>('A' + i), static_cast<char>('a' + i)}) {
      std::string name = std::string("BBS_DRIVE_") + letter;
      const char* v = environmentValue(name.c_str());
      if (v && *v) {
        s.driveSet[i] = true;
        s.drive[i] = unquoted(v);
        s.driveLetterSet[i] = letter;
        break;
      }
    }
  }
  s.currentFolder = disk().currentDirectory();
  return s;
}

bool bbsIsHostFolder(const PathSettings& settings, const std::string& bbs) {
  if (!hasDrive(bbs)) return true;
  if (!hostDrives()) return false;
  // On Windows a drive letter is the host's own, unless BBS_DRIVE_X maps
  // that letter: then BBS is a DOS path on that drive ("C:\BBS").
  const int index = foldLetter(static_cast<unsigned char>(bbs[0])) - 'A';
  return !(settings.driveSet[index] && !settings.drive[index].empty());
}

HostPath findHostPath(DosPaths& paths, const std::string& dosPath, size_t hostPrefix) {
  const PathSettings& settings = paths.settings;
  HostPath result;
  std::string dir;
  std::vector<std::string> parts;
  bool asHost = false;
  // On Windows a host prefix may itself start with a drive letter.
  if (hasDrive(dosPath) && (hostPrefix == 0 || !hostDrives())) {
    char letter = static_cast<char>(foldLetter(static_cast<unsigned char>(dosPath[0])));
    parts = driveComponents(dosPath.substr(2));
    std::vector<std::string> dirs(parts.begin(), parts.end() - (parts.empty() ? 0 : 1));
    // A path on the Windows drive itself is a host path: its names are
    // found as stored first.
    if (!driveRoot(settings, letter, dirs, &dir, &result.how, &asHost) || parts.empty()) {
      result.looked = dosPath;
      result.lookedIsDos = true;
      return result;
    }
  } else {
    hostPrefix = std::min(hostPrefix, dosPath.size());
    std::string prefix = hostFolderText(dosPath.substr(0, hostPrefix));
    bool absolute = isAbsoluteHost(hostPrefix > 0 ? prefix : dosPath);
    // A path that starts at the host's root was written on this host, not
    // by a DOS program.
    asHost = !dosPath.empty() && dosPath[0] == '/';
    if (absolute) result.how = "from the host's root";
    else result.how = "from the current folder " + shownHostText(folderText(settings.currentFolder));
    if (hostPrefix > 0) {
      dir = asFolder(prefix);
      if (!prefixIsFolder(dir, &result)) return result;
    } else if (absolute) {
      dir = "/";
    }
    parts = splitPath(dosPath.substr(hostPrefix));
    if (parts.empty()) {
      result.looked = folderText(dir);
      return result;
    }
  }
  Found found;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    found = Found();
    const bool there = lookUp(paths, dir, parts[i], asHost, &found);
    if (!there || found.kind != EntryKind::kDirectory) {
      // A long folder name with no 8.3 folder beside it: said, so that "no
      // folder" is not read as the host's.
      if (!there && !asHost) noteLongName(paths, dir, parts[i], found, false);
      result.looked = folderText(dir);
      result.missingFolder = parts[i];
      result.failure = found.failure;
      return result;
    }
    if (!asHost) noteLongName(paths, dir, parts[i], found, true);
    dir += found.onDisk + "/";
  }
  result.directoryFound = true;
  result.directory = dir;
  found = Found();
  if (lookUp(paths, dir, parts.back(), asHost, &found)) {
    result.name = found.onDisk;
    result.exists = true;
    result.looked = dir + found.onDisk;
    if (!asHost) noteLongName(paths, dir, parts.back(), found, true);
  } else {
    result.name = found.created;
    result.looked = dir;
    result.lookedTail = parts.back();
    result.failure = found.failure;
    if (!asHost) noteLongName(paths, dir, parts.back(), found, false);
  }
  return result;
}

std::string failureText(const DiskFailure& failure) {
  if (!failure.refusal.empty()) return "; refused: " + shownHostText(failure.refusal);
  if (failure.reason.empty()) return std::string();
  std::string s = "; " + failure.reason;
  if (!failure.asWhom.empty())
    s += ", as " + failure.asWhom + ", who owns " + shownHostText(folderText(failure.ownerFolder));
  return s;
}

std::string lookupLine(DosPaths& paths, const char* program, const std::string& dosPath, size_t hostPrefix,
                       const DiskFailure* openFailure) {
  HostPath p = findHostPath(paths, dosPath, hostPrefix);
  const size_t prefix = hasDrive(dosPath) && !hostDrives() ? 0 : std::min(hostPrefix, dosPath.size());
  const std::string shownPath = shownHostText(dosPath.substr(0, prefix)) + shownDosText(dosPath.substr(prefix));
  std::string looked;
  if (p.lookedIsDos) {
    looked = shownDosText(p.looked);
  } else {
    looked = shownHostText(hostDrives() ? windowsText(p.looked) : p.looked) + shownDosText(p.lookedTail);
  }
  std::string line = std::string(program) + ": looked for " + shownPath + " at " + looked + " (" + p.how + ")";
  const DiskFailure* why = openFailure && openFailure->any() ? openFailure : &p.failure;
  if (!p.missingFolder.empty() && !why->any())
    line += "; no folder " + (p.missingIsHost ? shownHostText(p.missingFolder) : shownDosText(p.missingFolder)) +
            " there";
  line += failureText(*why);
  return line;
}

void noteCreatedFile(DosPaths& paths, const std::string& hostDir, const std::string& name) {
  auto f = paths.folders.find(folderKey(paths, hostDir));
  if (f != paths.folders.end() && f->second.listed) addName(f->second, name);
}
