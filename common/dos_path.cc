#include "common/dos_path.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "common/cp437.h"
#include "common/host_text.h"
#include "common/platform.h"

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

#ifdef _WIN32
// Host paths on Windows carry a drive ("D:\dosbox\c") or a share
// ("\\server\share"), and that root is the first of their components.
const bool kHostDrives = true;
#else
const bool kHostDrives = false;
#endif

// The root a host path starts from, as one component: "D:" for a drive or
// "//server/share" for a share (Windows), "" for the host's root ("/"); the
// count of bytes it takes goes to length.  False for a relative path.
bool hostRoot(const std::string& path, std::string* root, size_t* length) {
  if (kHostDrives && hasDrive(path) && (path.size() == 2 || isSeparator(path[2]))) {
    *root = path.substr(0, 2);
    root->at(0) = static_cast<char>(foldLetter(static_cast<unsigned char>(path[0])));
    *length = 2;
    return true;
  }
  if (kHostDrives && path.size() > 2 && isSeparator(path[0]) && isSeparator(path[1])) {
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

// The forms a stored component is looked for under, in order: as stored,
// in UTF-8 (when it holds bytes above 0x7F), then the same two of its 8.3
// form.  primaryForms tells how many of them come before the 8.3 ones.
std::vector<std::string> namesToTry(const std::string& stored, size_t* primaryForms) {
  std::vector<std::string> forms;
  bool high = hasHighByte(stored);
  forms.push_back(stored);
  if (high) forms.push_back(cp437ToUtf8(stored));
  *primaryForms = forms.size();
  std::string cut;
  if (shortForm(stored, &cut)) {
    forms.push_back(cut);
    if (high) forms.push_back(cp437ToUtf8(cut));
  }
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
  if (kHostDrives) s = windowsText(s);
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

// One host folder as read: its names grouped by their a-z-folded form,
// each group in byte order, so the exact name and the first match ignoring
// case are found without a scan.
struct Folder {
  bool listed = false;   // the listing could be read
  bool allUtf8 = true;   // every name in it is valid UTF-8
  std::unordered_map<std::string, std::vector<std::string>> byFolded;

  void add(const std::string& name) {
    std::vector<std::string>& group = byFolded[folded(name)];
    auto at = std::lower_bound(group.begin(), group.end(), name);
    if (at != group.end() && *at == name) return;
    group.insert(at, name);
    if (allUtf8 && hasHighByte(name) && !isValidUtf8(name)) allUtf8 = false;
  }

  // The folder's spelling of name: exact, else the first in byte order
  // that equals it ignoring the case of a to z; nullptr when none.
  const std::string* find(const std::string& name) const {
    auto g = byFolded.find(folded(name));
    if (g == byFolded.end()) return nullptr;
    for (const std::string& n : g->second)
      if (n == name) return &n;
    return &g->second.front();
  }
};

std::unordered_map<std::string, Folder> gFolders;

// The cache's key for a host folder: absolute, so a change of the current
// folder does not mix two folders up.
std::string folderKey(const std::string& dir) {
  if (isAbsoluteHost(dir)) return dir;
  return asFolder(disk().currentDirectory()) + dir;
}

void readFolder(const std::string& dir, Folder* f) {
  std::vector<std::string> names;
  *f = Folder();
  f->listed = disk().readDir(dir.empty() ? std::string(".") : dir, &names);
  if (!f->listed) return;
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) f->add(n);
}

// The folder at dir (a HostPath directory), read on its first use.  A
// folder whose listing could not be read is tried again next time.
Folder& folderAt(const std::string& dir) {
  Folder& f = gFolders[folderKey(dir)];
  if (!f.listed) readFolder(dir, &f);
  return f;
}

// Finds the first of forms in the folder.  Each form exact, then ignoring
// case; the folder's spelling goes to onDisk.
bool findIn(const Folder& f, const std::vector<std::string>& forms, std::string* onDisk) {
  for (const std::string& form : forms) {
    if (const std::string* hit = f.find(form)) {
      *onDisk = *hit;
      return true;
    }
  }
  return false;
}

// Looks a stored component up in the host folder dir.  True when
// something is there: its spelling in onDisk, its kind (from a stat of
// that entry) in kind.  When the listing disagrees with the disk (the
// entry went away, or a name it lacks is there), the folder is read
// again once; a name the listing never shows but the disk opens is used
// as stored.  created receives the name a missing file is created under.
bool lookUp(const std::string& dir, const std::string& stored, std::string* onDisk, EntryKind* kind,
            std::string* created) {
  if (stored == "." || stored == "..") {
    *onDisk = stored;
    *kind = EntryKind::kDirectory;
    return true;
  }
  size_t primary = 0;
  std::vector<std::string> forms = namesToTry(stored, &primary);
  Folder* f = &folderAt(dir);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!f->listed) {
      EntryInfo info = disk().stat(dir + stored);
      if (info.kind == EntryKind::kMissing) break;
      *onDisk = stored;
      *kind = info.kind;
      return true;
    }
    if (findIn(*f, forms, onDisk)) {
      *kind = disk().stat(dir + *onDisk).kind;
      if (*kind != EntryKind::kMissing || attempt == 1) return true;
    } else {
      EntryInfo info = disk().stat(dir + stored);
      if (info.kind == EntryKind::kMissing) break;
      if (attempt == 1) {
        // The disk opens it, but no listing spells it: keep it as stored.
        f->add(stored);
        *onDisk = stored;
        *kind = info.kind;
        return true;
      }
    }
    readFolder(dir, f);
  }
  std::string name = folded(forms.size() > primary ? forms[primary] : stored);
  if (hasHighByte(name) && f->allUtf8) name = cp437ToUtf8(name);
  *created = name;
  return false;
}

// Whether a DOS component names the host folder called hostName, in any
// of the forms a lookup tries, ignoring the case of a to z.
bool componentNames(const std::string& stored, const std::string& hostName) {
  size_t primary = 0;
  for (const std::string& form : namesToTry(stored, &primary))
    if (equalIgnoringCase(form, hostName)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Drives

// An absolute host path as components, "." and ".." worked out.  On
// Windows the first component is the root (a drive or a share), which ".."
// never takes away; a path rooted without a drive is on the current
// folder's drive.
std::vector<std::string> absoluteComponents(const std::string& path) {
  std::vector<std::string> out;
  std::string root;
  size_t length = 0;
  std::string rest = path;
  if (!hostRoot(path, &root, &length)) {
    out = absoluteComponents(disk().currentDirectory());
  } else {
    rest = path.substr(length);
    if (kHostDrives && root.empty()) {
      std::string cwd = disk().currentDirectory();
      size_t cwdLength = 0;
      if (!hostRoot(cwd, &root, &cwdLength)) root.clear();
    }
    if (kHostDrives) out.push_back(root);
  }
  const size_t kept = kHostDrives ? 1 : 0;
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
  std::string s = kHostDrives ? std::string() : std::string("/");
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
// whose folders are dirs; how tells where it came from.  False when the
// drive has no mapping.
bool driveRoot(char letter, const std::vector<std::string>& dirs, std::string* root, std::string* how) {
  std::string drive = std::string("drive ") + letter + ":";
  std::string var = std::string("BBS_DRIVE_") + letter;
  *how = drive + " has no mapping: set " + var;
  const char* mapped = environmentValue(var.c_str());
  if (mapped && *mapped) {
    *root = asFolder(mapped);
    *how = drive + " is " + folderText(mapped) + ", from " + var;
    return true;
  }
  const char* bbs = environmentValue("BBS");
  std::string source;
  std::vector<std::string> b;
  if (bbs && *bbs) {
    if (!bbsIsHostFolder(bbs)) return false;
    b = absoluteComponents(bbs);
    source = std::string("BBS=") + bbs;
  } else {
    b = absoluteComponents(disk().currentDirectory());
    source = "the current folder";
  }
  // On Windows the first component is the drive, which stays.
  const size_t kept = kHostDrives ? 1 : 0;
  size_t n = b.size();
  size_t m = dirs.size();
  for (size_t k = std::min(n - std::min(n, kept), m); k >= 1; --k) {
    bool fits = true;
    for (size_t i = 0; i < k && fits; ++i) fits = componentNames(dirs[i], b[n - k + i]);
    if (fits) {
      *root = joinAbsolute(b, n - k);
      *how = drive + " is " + folderText(*root) + ", worked out from " + source;
      return true;
    }
  }
  // A letter that maps neither way is the Windows drive of that letter,
  // when BBS (or the current folder) lies on that drive.
  if (kHostDrives && !b.empty() && b[0].size() == 2 && b[0][1] == ':' && b[0][0] == letter) {
    *root = b[0] + "/";
    *how = drive + " is " + folderText(*root) + ", worked out from " + source;
    return true;
  }
  return false;
}

// Checks that a host prefix names a folder.  When it does not, fills in
// the part that is there and the first folder that is not.
bool prefixIsFolder(const std::string& prefix, HostPath* result) {
  if (disk().stat(prefix.empty() ? std::string(".") : prefix).kind == EntryKind::kDirectory) return true;
  std::string found, root;
  size_t length = 0;
  if (hostRoot(prefix, &root, &length)) found = root + "/";
  for (const std::string& part : splitPath(prefix.substr(found.empty() ? 0 : length))) {
    std::string next = found + part + "/";
    if (disk().stat(next).kind != EntryKind::kDirectory) {
      result->looked = folderText(found);
      result->missingFolder = part;
      return false;
    }
    found = next;
  }
  result->looked = folderText(prefix);
  result->missingFolder = prefix;
  return false;
}

}  // namespace

bool bbsIsHostFolder(const std::string& bbs) {
  if (!hasDrive(bbs)) return true;
  if (!kHostDrives) return false;
  // On Windows a drive letter is the host's own, unless BBS_DRIVE_X maps
  // that letter: then BBS is a DOS path on that drive ("C:\BBS").
  std::string var = std::string("BBS_DRIVE_") + static_cast<char>(foldLetter(static_cast<unsigned char>(bbs[0])));
  const char* mapped = environmentValue(var.c_str());
  return !(mapped && *mapped);
}

HostPath findHostPath(const std::string& dosPath, size_t hostPrefix) {
  HostPath result;
  std::string dir;
  std::vector<std::string> parts;
  // On Windows a host prefix may itself start with a drive letter.
  if (hasDrive(dosPath) && (hostPrefix == 0 || !kHostDrives)) {
    char letter = static_cast<char>(foldLetter(static_cast<unsigned char>(dosPath[0])));
    parts = driveComponents(dosPath.substr(2));
    std::vector<std::string> dirs(parts.begin(), parts.end() - (parts.empty() ? 0 : 1));
    if (!driveRoot(letter, dirs, &dir, &result.how) || parts.empty()) {
      result.looked = dosPath;
      return result;
    }
  } else {
    hostPrefix = std::min(hostPrefix, dosPath.size());
    std::string prefix = dosPath.substr(0, hostPrefix);
    bool absolute = isAbsoluteHost(hostPrefix > 0 ? prefix : dosPath);
    if (absolute) result.how = "from the host's root";
    else result.how = "from the current folder " + folderText(disk().currentDirectory());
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
  std::string onDisk, created;
  EntryKind kind = EntryKind::kMissing;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!lookUp(dir, parts[i], &onDisk, &kind, &created) || kind != EntryKind::kDirectory) {
      result.looked = folderText(dir);
      result.missingFolder = parts[i];
      return result;
    }
    dir += onDisk + "/";
  }
  result.directoryFound = true;
  result.directory = dir;
  if (lookUp(dir, parts.back(), &onDisk, &kind, &created)) {
    result.name = onDisk;
    result.exists = true;
    result.looked = dir + onDisk;
  } else {
    result.name = created;
    result.looked = dir + parts.back();
  }
  return result;
}

std::string lookupLine(const char* program, const std::string& dosPath, size_t hostPrefix) {
  HostPath p = findHostPath(dosPath, hostPrefix);
  std::string looked = kHostDrives ? windowsText(p.looked) : p.looked;
  std::string line = std::string(program) + ": looked for " + dosPath + " at " + looked + " (" + p.how + ")";
  if (!p.missingFolder.empty()) line += "; no folder " + p.missingFolder + " there";
  return line;
}

void noteCreatedFile(const std::string& hostDir, const std::string& name) {
  auto f = gFolders.find(folderKey(hostDir));
  if (f != gFolders.end() && f->second.listed) f->second.add(name);
}

void forgetFolders() { gFolders.clear(); }
