#include "common/dos_path.h"

#include <algorithm>
#include <vector>

#include "common/host_text.h"
#include "common/platform.h"

namespace {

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

bool isAbsoluteHost(const std::string& path) {
  return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

// An absolute host path as components, "." and ".." worked out.
std::vector<std::string> absoluteComponents(const std::string& path) {
  std::vector<std::string> out;
  std::vector<std::string> parts;
  if (!isAbsoluteHost(path)) parts = splitPath(disk().currentDirectory());
  std::vector<std::string> more = splitPath(path);
  parts.insert(parts.end(), more.begin(), more.end());
  for (const std::string& p : parts) {
    if (p == ".") continue;
    if (p == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  return out;
}

std::string joinAbsolute(const std::vector<std::string>& parts, size_t count) {
  std::string s = "/";
  for (size_t i = 0; i < count; ++i) s += parts[i] + "/";
  return s;
}

// The root of a drive on the host, ending in '/'; false when it cannot be
// mapped.
bool driveRoot(char letter, const std::vector<std::string>& dirs, std::string* root) {
  std::string var = "BBS_DRIVE_";
  var += static_cast<char>(foldLetter(static_cast<unsigned char>(letter)));
  const char* mapped = environmentValue(var.c_str());
  if (mapped && *mapped) {
    *root = mapped;
    if (root->back() != '/' && root->back() != '\\') *root += '/';
    return true;
  }
  const char* bbs = environmentValue("BBS");
  if (!bbs || !*bbs || hasDrive(bbs)) return false;
  std::vector<std::string> b = absoluteComponents(bbs);
  size_t n = b.size();
  size_t m = dirs.size();
  for (size_t k = std::min(n, m); k >= 1; --k) {
    bool fits = true;
    for (size_t i = 0; i < k && fits; ++i) fits = equalIgnoringCase(b[n - k + i], dirs[i]);
    if (fits) {
      *root = joinAbsolute(b, n - k);
      return true;
    }
  }
  return false;
}

// Finds name in dir: exact first, then the first case-insensitive match in
// byte order.  Returns the name on disk, or empty when nothing matches.
std::string findEntry(const std::string& dir, const std::string& name, EntryKind* kind) {
  if (name == "." || name == "..") {
    *kind = EntryKind::kDirectory;
    return name;
  }
  EntryInfo info = disk().stat(dir + name);
  if (info.kind != EntryKind::kMissing) {
    // An exact hit may still be a case-insensitive one on a file system
    // that ignores case; either way this is the name to use.
    *kind = info.kind;
    return name;
  }
  std::vector<std::string> names;
  if (!disk().readDir(dir.empty() ? std::string(".") : dir, &names)) return std::string();
  std::sort(names.begin(), names.end());
  for (const std::string& candidate : names) {
    if (equalIgnoringCase(candidate, name)) {
      *kind = disk().stat(dir + candidate).kind;
      if (*kind != EntryKind::kMissing) return candidate;
    }
  }
  return std::string();
}

}  // namespace

void noteCreatedFile(const std::string&, const std::string&) {}
void forgetFolders() {}
std::string lookupLine(const char* program, const std::string& dosPath, size_t) {
  return std::string(program) + ": looked for " + dosPath + " at " + findHostPath(dosPath).full();
}

HostPath findHostPath(const std::string& dosPath, size_t) {
  HostPath result;
  std::string rest = dosPath;
  std::string dir;
  if (hasDrive(dosPath)) {
    rest = dosPath.substr(2);
    std::vector<std::string> parts = splitPath(rest);
    if (parts.empty()) return result;
    std::vector<std::string> dirs(parts.begin(), parts.end() - 1);
    if (!driveRoot(dosPath[0], dirs, &dir)) return result;
  } else if (isAbsoluteHost(dosPath)) {
    dir = "/";
  }
  std::vector<std::string> parts = splitPath(rest);
  if (parts.empty()) return result;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    EntryKind kind = EntryKind::kMissing;
    std::string found = findEntry(dir, parts[i], &kind);
    if (found.empty() || kind != EntryKind::kDirectory) return result;
    dir += found + "/";
  }
  result.directoryFound = true;
  result.directory = dir;
  EntryKind kind = EntryKind::kMissing;
  std::string found = findEntry(dir, parts.back(), &kind);
  if (found.empty()) {
    result.name = parts.back();
  } else {
    result.name = found;
    result.exists = true;
  }
  return result;
}
