// The Windows implementation of the platform layer, on the wide-character
// Win32 API.
//
// Host paths are code page 437 bytes, as the BBS stores them: each byte
// becomes its UTF-16 letter through the code page table on the way into
// the API, and names, folders and environment values come back the same
// way (a letter code page 437 lacks becomes '?', which names no file).
#include "common/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/cp437.h"

// The C runtime's split of the wide command line (msvcrt.dll); its last
// argument is the runtime's start-up information, a new-handler mode.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expandWildcards,
                              int* startupInfo);

namespace {

// ---- Code page 437 and UTF-16 ----------------------------------------

// The byte of code page 437 whose letter is c, or -1.
int cp437ByteOf(wchar_t c) {
  if (c < 0x80) return static_cast<int>(c);
  static std::map<wchar_t, unsigned char> reverse;
  if (reverse.empty()) {
    for (int b = 0x80; b < 0x100; ++b) reverse[static_cast<wchar_t>(kCp437[b])] = static_cast<unsigned char>(b);
  }
  auto it = reverse.find(c);
  return it == reverse.end() ? -1 : it->second;
}

// Host path bytes as UTF-16 for the API, slashes turned into backslashes.
// A long absolute path gets the \\?\ prefix, which lifts the 260-character
// limit (the path is already resolved: no "." or ".." is left for the
// system to work out).
std::wstring toWide(const std::string& bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    wchar_t c = b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(kCp437[b]);
    out += c == L'/' ? L'\\' : c;
  }
  if (out.size() >= MAX_PATH - 12 && out.size() > 2 && out[1] == L':' && out[2] == L'\\') out = L"\\\\?\\" + out;
  return out;
}

// UTF-16 text as code page 437 bytes; false when a letter has no byte.
bool toCp437(const wchar_t* text, size_t length, std::string* out) {
  bool whole = true;
  out->clear();
  for (size_t i = 0; i < length; ++i) {
    int b = cp437ByteOf(text[i]);
    if (b < 0) {
      whole = false;
      b = '?';
    }
    *out += static_cast<char>(b);
  }
  return whole;
}

// ---- Files --------------------------------------------------------------

// Whether a path's last component is a DOS device name (CON, PRN, AUX, NUL,
// COM1 to COM9, LPT1 to LPT9, with or without an extension): Windows opens
// the device under that name in any folder.
bool namesDevice(const std::string& path) {
  size_t slash = path.find_last_of("/\\:");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") return true;
  return name.size() == 4 && (name.compare(0, 3, "COM") == 0 || name.compare(0, 3, "LPT") == 0) &&
         name[3] >= '1' && name[3] <= '9';
}

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileIdentity id;
  id.valid = true;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

std::string orDot(const std::string& dir) { return dir.empty() ? std::string(".") : dir; }

class Win32Disk : public DiskInterface {
 public:
  EntryInfo stat(const std::string& path) override {
    EntryInfo info;
    if (namesDevice(path)) {
      DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES) info.kind = EntryKind::kOther;
      return info;
    }
    // Opened for no access at all: the attributes, the size and the
    // identity, with symbolic links followed, and no one is kept out.
    HANDLE h = ::CreateFileW(toWide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) return info;
      info.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::kDirectory : EntryKind::kOther;
      return info;
    }
    BY_HANDLE_FILE_INFORMATION fi;
    if (!::GetFileInformationByHandle(h, &fi)) {
      ::CloseHandle(h);
      info.kind = EntryKind::kOther;
      return info;
    }
    DWORD type = ::GetFileType(h);
    ::CloseHandle(h);
    if (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      info.kind = EntryKind::kDirectory;
    } else if (type == FILE_TYPE_DISK) {
      info.kind = EntryKind::kRegular;
      info.size = static_cast<int64_t>((static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow);
    } else {
      info.kind = EntryKind::kOther;
    }
    info.writable = (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
    info.identity = identityOf(fi);
    return info;
  }

  bool readDir(const std::string& dir, std::vector<std::string>* names) override {
    std::string pattern = orDot(dir);
    if (pattern.back() != '/' && pattern.back() != '\\') pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW(toWide(pattern).c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
      std::string name;
      // A name with a letter code page 437 lacks names no DOS file.
      if (!toCp437(entry.cFileName, std::wcslen(entry.cFileName), &name)) continue;
      if (name != "." && name != "..") names->push_back(name);
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
    return true;
  }

  int open(const std::string& path, bool forUpdate) override {
    if (namesDevice(path)) return -1;
    // A file opened for update is shared for reading only: one that another
    // program holds open for writing is refused, and none can open it for
    // writing while the run has it.
    DWORD access = GENERIC_READ | (forUpdate ? GENERIC_WRITE : 0);
    DWORD share = forUpdate ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
    failure_ = DiskFailure();
    HANDLE h = ::CreateFileW(toWide(path).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_ACCESS_DENIED) failure_.reason = "Permission denied";
      return e == ERROR_SHARING_VIOLATION ? kHandleInUse : -1;
    }
    return keepIfRegular(h);
  }

  bool mayOpenForUpdate(const std::string& path) override {
    int h = open(path, true);
    if (h < 0) return false;
    close(h);
    return true;
  }

  int create(const std::string& path) override {
    if (namesDevice(path)) return -1;
    // The new file takes its folder's permissions, as Windows gives them.
    HANDLE h = ::CreateFileW(toWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    return keepIfRegular(h);
  }

  long read(int handle, int64_t offset, void* buf, size_t size) override {
    HANDLE h = handleOf(handle);
    if (h == INVALID_HANDLE_VALUE) return -1;
    if (size > 0x40000000) size = 0x40000000;
    OVERLAPPED at = overlappedAt(offset);
    DWORD got = 0;
    if (!::ReadFile(h, buf, static_cast<DWORD>(size), &got, &at)) {
      return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return static_cast<long>(got);
  }

  long write(int handle, int64_t offset, const void* buf, size_t size) override {
    HANDLE h = handleOf(handle);
    if (h == INVALID_HANDLE_VALUE) return -1;
    size_t done = 0;
    while (done < size) {
      size_t chunk = size - done;
      if (chunk > 0x40000000) chunk = 0x40000000;
      OVERLAPPED at = overlappedAt(offset + static_cast<int64_t>(done));
      DWORD put = 0;
      if (!::WriteFile(h, static_cast<const char*>(buf) + done, static_cast<DWORD>(chunk), &put, &at) || put == 0) {
        return done > 0 ? static_cast<long>(done) : -1;
      }
      done += put;
    }
    return static_cast<long>(done);
  }

  bool sync(int handle) override {
    HANDLE h = handleOf(handle);
    if (h == INVALID_HANDLE_VALUE) return false;
    if (::FlushFileBuffers(h)) return true;
    // A file system that cannot flush has nothing to wait for.
    DWORD e = ::GetLastError();
    return e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED;
  }

  bool syncDirectory(const std::string& dir) override {
    // NTFS records a new entry in its journal; flushing the folder itself
    // is asked for where the file system allows it.
    HANDLE h = ::CreateFileW(toWide(orDot(dir)).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD attributes = ::GetFileAttributesW(toWide(orDot(dir)).c_str());
      return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    ::FlushFileBuffers(h);
    ::CloseHandle(h);
    return true;
  }

  FileIdentity identity(int handle) override {
    HANDLE h = handleOf(handle);
    BY_HANDLE_FILE_INFORMATION fi;
    if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &fi)) return FileIdentity();
    return identityOf(fi);
  }

  int64_t linkCount(int handle) override {
    HANDLE h = handleOf(handle);
    BY_HANDLE_FILE_INFORMATION fi;
    if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &fi)) return 0;
    return static_cast<int64_t>(fi.nNumberOfLinks);
  }

  std::string canonicalFolder(const std::string& dir) override {
    std::wstring wide = toWide(orDot(dir));
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::string();
    std::vector<wchar_t> full(MAX_PATH + 1);
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
      if (n == 0) return std::string();
      if (n < full.size()) {
        std::string out;
        toCp437(full.data(), n, &out);
        if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
        return out;
      }
      full.resize(n + 1);
    }
    return std::string();
  }

  DiskFailure lastFailure() override { return failure_; }

  // Windows keeps today's rights: a run has those of the user who starts it.
  void limitRightsTo(const std::string&) override {}
  bool ownAlone(int) override { return true; }

  void useOwnRights(bool) override {}

  bool close(int handle) override {
    HANDLE h = handleOf(handle);
    if (h == INVALID_HANDLE_VALUE) return false;
    handles_[static_cast<size_t>(handle)] = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) != 0;
  }

  bool remove(const std::string& path) override {
    if (namesDevice(path)) return false;
    return ::DeleteFileW(toWide(path).c_str()) != 0;
  }

  bool canCreateIn(const std::string& dir) override {
    std::wstring wide = toWide(orDot(dir));
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // A volume mounted read-only takes no new file.
    wchar_t full[MAX_PATH + 1];
    wchar_t root[MAX_PATH + 1];
    DWORD n = ::GetFullPathNameW(wide.c_str(), MAX_PATH, full, nullptr);
    if (n == 0 || n > MAX_PATH || !::GetVolumePathNameW(full, root, MAX_PATH)) return true;
    DWORD flags = 0;
    if (::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_READ_ONLY_VOLUME)) {
      return false;
    }
    return true;
  }

  std::string currentDirectory() override {
    std::vector<wchar_t> buf(MAX_PATH + 1);
    for (;;) {
      DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
      if (n == 0) return std::string(".");
      if (n < buf.size()) {
        std::string out;
        toCp437(buf.data(), n, &out);
        return out;
      }
      buf.resize(n + 1);
    }
  }

 private:
  static OVERLAPPED overlappedAt(int64_t offset) {
    OVERLAPPED at;
    std::memset(&at, 0, sizeof at);
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return at;
  }

  HANDLE handleOf(int handle) const {
    if (handle < 0 || static_cast<size_t>(handle) >= handles_.size()) return INVALID_HANDLE_VALUE;
    return handles_[static_cast<size_t>(handle)];
  }

  // Keeps a handle that names a file on a disk; anything else (a device,
  // a pipe) is refused.
  int keepIfRegular(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION fi;
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &fi) ||
        (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      ::CloseHandle(h);
      return -1;
    }
    for (size_t i = 3; i < handles_.size(); ++i) {
      if (handles_[i] == INVALID_HANDLE_VALUE) {
        handles_[i] = h;
        return static_cast<int>(i);
      }
    }
    if (handles_.size() < 3) handles_.resize(3, INVALID_HANDLE_VALUE);
    handles_.push_back(h);
    return static_cast<int>(handles_.size() - 1);
  }

  // Handle numbers start at 3, as descriptors would.
  std::vector<HANDLE> handles_;
  DiskFailure failure_;
};

Win32Disk gSystemDisk;
DiskInterface* gDisk = &gSystemDisk;

// ---- Signals and the console ------------------------------------------

volatile LONG gPendingSignal = 0;
volatile LONG gIgnoring = 0;
void (*gWaitHook)() = nullptr;
// The main thread while it writes to the console, so that an interruption
// can cancel a write a paused console holds up.
HANDLE gWritingThread = nullptr;
volatile LONG gWriting = 0;

// The console's modes before the run changed them, restored at the end.
bool gModeChanged = false;
DWORD gSavedMode = 0;
bool gCodePageChanged = false;
UINT gSavedCodePage = 0;

void restoreConsole() {
  if (gModeChanged) {
    ::SetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), gSavedMode);
    gModeChanged = false;
  }
  if (gCodePageChanged) {
    ::SetConsoleOutputCP(gSavedCodePage);
    gCodePageChanged = false;
  }
}

BOOL WINAPI noteControl(DWORD event) {
  int signalNumber = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      signalNumber = 2;  // SIGINT
      break;
    case CTRL_CLOSE_EVENT:
      signalNumber = 1;  // SIGHUP
      break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signalNumber = 15;  // SIGTERM
      break;
    default:
      return FALSE;
  }
  if (gIgnoring) return TRUE;
  ::InterlockedCompareExchange(&gPendingSignal, signalNumber, 0);
  if (gWriting && gWritingThread) ::CancelSynchronousIo(gWritingThread);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // Windows ends the process once this returns: hold it here while the
    // run puts its changes into the files and exits.
    ::Sleep(INFINITE);
  }
  return TRUE;
}

void writeAll(DWORD which, const char* bytes, size_t count) {
  bool hookRan = false;
  HANDLE out = ::GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (count > 0) {
    DWORD chunk = count > 0x10000 ? 0x10000 : static_cast<DWORD>(count);
    DWORD put = 0;
    ::InterlockedExchange(&gWriting, 1);
    BOOL ok = ::WriteFile(out, bytes, chunk, &put, nullptr);
    ::InterlockedExchange(&gWriting, 0);
    if (!ok && ::GetLastError() == ERROR_OPERATION_ABORTED) {
      // An interruption came while the console held the write up: the
      // pending changes go into the files first.
      if (gPendingSignal != 0 && !hookRan && gWaitHook) {
        hookRan = true;
        gWaitHook();
      }
      continue;
    }
    if (!ok || put == 0) return;  // the console is never tested for failure
    bytes += put;
    count -= put;
  }
}

// ---- Text in the code page it is read in ---------------------------------

// Standard output carries the exact cp437 stream rather than UTF-8 text.
bool gOutputExact = false;

// An unfinished UTF-8 sequence at the end of one write, for the next.
struct TextStream {
  std::string pending;
};
TextStream gOutText;
TextStream gErrText;

// The code page text written to h is read in: a console's own output code
// page; for a pipe or a file, the console's as it was before the run
// switched it to UTF-8, or the OEM code page when there is no console.
UINT codePageFor(HANDLE h) {
  DWORD mode = 0;
  UINT cp = 0;
  if (::GetConsoleMode(h, &mode))
    cp = ::GetConsoleOutputCP();
  else
    cp = gCodePageChanged ? gSavedCodePage : ::GetConsoleOutputCP();
  return cp != 0 ? cp : ::GetOEMCP();
}

// The plain character for a glyph when the code page has none: the lines
// and corners of box drawing, blocks, arrows and a few signs; 0 when
// there is no such stand-in.
char plainStandIn(unsigned c) {
  if (c >= 0x2500 && c <= 0x257F) {
    switch (c) {
      case 0x2500: case 0x2501: case 0x2504: case 0x2505: case 0x2508: case 0x2509: case 0x254C: case 0x254D:
      case 0x2550: case 0x2574: case 0x2576: case 0x2578: case 0x257A: case 0x257C: case 0x257E:
        return '-';
      case 0x2502: case 0x2503: case 0x2506: case 0x2507: case 0x250A: case 0x250B: case 0x254E: case 0x254F:
      case 0x2551: case 0x2575: case 0x2577: case 0x2579: case 0x257B: case 0x257D: case 0x257F:
        return '|';
      case 0x2571:
        return '/';
      case 0x2572:
        return '\\';
      case 0x2573:
        return 'X';
      default:
        return '+';  // corners, tees and crossings
    }
  }
  if (c == 0x2580) return '-';  // upper half block
  if (c == 0x2584) return '_';  // lower half block
  if (c >= 0x2580 && c <= 0x259F) return '#';
  switch (c) {
    case 0x25A0: case 0x25AC: case 0x25D8: case 0x25D9:
      return '#';
    case 0x25B2: case 0x2191:
      return '^';
    case 0x25BC: case 0x2193:
      return 'v';
    case 0x25BA: case 0x2192:
      return '>';
    case 0x25C4: case 0x2190:
      return '<';
    case 0x2194:
      return '-';
    case 0x2195: case 0x21A8:
      return '|';
    case 0x2022:
      return '*';
    case 0x25CB:
      return 'o';
    case 0x2219: case 0x00B7:
      return '.';
    case 0x2261:
      return '=';
    case 0x2264:
      return '<';
    case 0x2265:
      return '>';
    case 0x2310: case 0x00AC:
      return '-';
    default:
      return 0;
  }
}

// Whether bytes of a code page hold a control byte, which a glyph must
// never become.
bool holdsControl(const char* bytes, int count) {
  for (int i = 0; i < count; ++i) {
    const unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// The bytes of code point c in code page cp: its own, else the plain
// stand-in, else the system's nearest character, else '?'.
std::string glyphInCodePage(UINT cp, unsigned c) {
  wchar_t units[2];
  int n = 1;
  if (c >= 0x10000) {
    units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  } else {
    units[0] = static_cast<wchar_t>(c);
  }
  char out[16];
  BOOL usedDefault = FALSE;
  int got = ::WideCharToMultiByte(cp, WC_NO_BEST_FIT_CHARS, units, n, out, sizeof out, nullptr, &usedDefault);
  if (got > 0 && !usedDefault && !holdsControl(out, got)) return std::string(out, static_cast<size_t>(got));
  if (char plain = plainStandIn(c)) return std::string(1, plain);
  usedDefault = FALSE;
  got = ::WideCharToMultiByte(cp, 0, units, n, out, sizeof out, nullptr, &usedDefault);
  if (got > 0 && !usedDefault && !holdsControl(out, got)) return std::string(out, static_cast<size_t>(got));
  // Code pages that report no default character (GB18030 and the like).
  got = ::WideCharToMultiByte(cp, 0, units, n, out, sizeof out, nullptr, nullptr);
  if (got > 0 && !holdsControl(out, got) && !(got == 1 && out[0] == '?'))
    return std::string(out, static_cast<size_t>(got));
  return "?";
}

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// starts none.
size_t sequenceLength(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// UTF-8 text as code page cp.  ASCII stays as it is; an unfinished
// sequence at the end waits in the stream for the next write; a malformed
// byte becomes '?'.
std::string recoded(UINT cp, TextStream& stream, const char* bytes, size_t count) {
  static std::map<uint64_t, std::string> cache;
  std::string in = stream.pending;
  in.append(bytes, count);
  stream.pending.clear();
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const unsigned char b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const size_t n = sequenceLength(b);
    if (n == 0) {
      out += '?';
      ++i;
      continue;
    }
    unsigned c = b & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    size_t k = 1;
    while (k < n && i + k < in.size() && (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80) {
      c = (c << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      ++k;
    }
    if (k < n && i + k == in.size()) {
      stream.pending = in.substr(i);
      break;
    }
    const bool wellFormed = k == n && !(n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) &&
                            !(n == 4 && (c < 0x10000 || c > 0x10FFFF));
    if (!wellFormed) {
      out += '?';
      i += k;
      continue;
    }
    const uint64_t key = (static_cast<uint64_t>(cp) << 32) | c;
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, glyphInCodePage(cp, c)).first;
    out += it->second;
    i += n;
  }
  return out;
}

// Writes text to a standard stream in the code page it is read in.
void writeText(DWORD which, TextStream& stream, const char* bytes, size_t count) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  const UINT cp = codePageFor(h);
  if (cp == CP_UTF8 || cp == CP_UTF7) {
    if (!stream.pending.empty()) {
      std::string whole = stream.pending;
      stream.pending.clear();
      whole.append(bytes, count);
      writeAll(which, whole.data(), whole.size());
      return;
    }
    writeAll(which, bytes, count);
    return;
  }
  const std::string text = recoded(cp, stream, bytes, count);
  writeAll(which, text.data(), text.size());
}

std::map<std::string, std::string> gEnvironment;

}  // namespace

DiskInterface& disk() { return *gDisk; }
void setDisk(DiskInterface* replacement) { gDisk = replacement ? replacement : &gSystemDisk; }
DiskInterface& systemDisk() { return gSystemDisk; }

const char* environmentValue(const char* name) {
  std::wstring wideName(name, name + std::strlen(name));
  DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
    n = 1;  // set and empty
  }
  std::vector<wchar_t> buf(n + 1, 0);
  DWORD got = ::GetEnvironmentVariableW(wideName.c_str(), buf.data(), n + 1);
  std::string value;
  toCp437(buf.data(), got <= n ? got : 0, &value);
  // The text stays where it is for as long as the value does not change.
  auto it = gEnvironment.find(name);
  if (it == gEnvironment.end()) it = gEnvironment.emplace(name, value).first;
  else if (it->second != value) it->second = value;
  return it->second.c_str();
}

void useHostArguments(int* argc, char*** argv) {
  // The C runtime's own split of the wide command line, by its own rules
  // (no wildcards expanded).
  int count = 0;
  wchar_t** words = nullptr;
  wchar_t** environment = nullptr;
  int newMode = 0;
  if (__wgetmainargs(&count, &words, &environment, 0, &newMode) != 0 || !words) return;
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  texts.assign(static_cast<size_t>(count), std::string());
  for (int i = 0; i < count; ++i) toCp437(words[i], std::wcslen(words[i]), &texts[static_cast<size_t>(i)]);
  pointers.clear();
  for (std::string& t : texts) pointers.push_back(&t[0]);
  pointers.push_back(nullptr);
  *argc = count;
  *argv = pointers.data();
}

void openStandardDescriptors() {
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    HANDLE h = ::GetStdHandle(which[i]);
    bool open = h != nullptr && h != INVALID_HANDLE_VALUE;
    if (open) {
      DWORD flags = 0;
      open = ::GetHandleInformation(h, &flags) != 0;
    }
    if (open) continue;
    HANDLE null = ::CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (null == INVALID_HANDLE_VALUE) continue;
    ::SetStdHandle(which[i], null);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(null), i == 0 ? _O_RDONLY : _O_WRONLY);
    if (fd >= 0 && fd != i) {
      _dup2(fd, i);
      _close(fd);
    }
  }
  // No line-end translation: the cp437 stream stays the exact bytes.
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
}

void writeStandardOutput(const char* bytes, size_t count) {
  if (gOutputExact)
    writeAll(STD_OUTPUT_HANDLE, bytes, count);
  else
    writeText(STD_OUTPUT_HANDLE, gOutText, bytes, count);
}
void writeStandardError(const char* bytes, size_t count) { writeText(STD_ERROR_HANDLE, gErrText, bytes, count); }
void setStandardOutputExact(bool exact) { gOutputExact = exact; }

bool standardOutputIsTerminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int standardOutputColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool standardOutputTakesSequences() {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(out, &mode)) return false;
  if (!gModeChanged) {
    if (!::SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
      return false;  // a console older than Windows 10
    }
    gSavedMode = mode;
    gModeChanged = true;
  }
  if (!gCodePageChanged) {
    UINT codePage = ::GetConsoleOutputCP();
    if (codePage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
      gSavedCodePage = codePage;
      gCodePageChanged = true;
    }
  }
  return true;
}

void startProcess() {
  gPendingSignal = 0;
  gIgnoring = 0;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &gWritingThread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  ::SetConsoleCtrlHandler(noteControl, TRUE);
  for (int fd = 0; fd <= 2; ++fd) _setmode(fd, _O_BINARY);
}

int pendingInterrupt() { return gIgnoring ? 0 : static_cast<int>(gPendingSignal); }

void ignoreInterrupts() { ::InterlockedExchange(&gIgnoring, 1); }

void setInterruptWhileWaitingHook(void (*hook)()) { gWaitHook = hook; }

void dieOfSignal(int signalNumber) {
  // Windows has no signals to raise again: the status a shell shows for a
  // process killed by signal n.
  restoreConsole();
  ::ExitProcess(static_cast<UINT>(128 + signalNumber));
}

bool hostPathsHaveDrives() { return true; }
bool hostNamesAreCp437() { return true; }

LockResult lockFolder(const std::string& hostFolder) {
  // Windows locks no folder: the repair lock is taken on the STATUS.DAT a
  // folder holds (the BBS's own folder); other folders take none.
  std::string folder = hostFolder;
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  const std::string hostPath = folder + "STATUS.DAT";
  if (::GetFileAttributesW(toWide(hostPath).c_str()) == INVALID_FILE_ATTRIBUTES) return LockResult::kLocked;
  // The handle stays open to the end of the process: closing it would drop
  // the lock.  One byte far beyond the end is locked, so reading the file
  // stays free.
  HANDLE h = ::CreateFileW(toWide(hostPath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LockResult::kFailed;
  OVERLAPPED at;
  std::memset(&at, 0, sizeof at);
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return LockResult::kLocked;
  DWORD e = ::GetLastError();
  ::CloseHandle(h);
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return LockResult::kBusy;
  if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) return LockResult::kUnsupported;
  return LockResult::kFailed;
}

// Windows offers no look at which files other processes hold; a file held
// open for writing is refused when it is opened for update instead.
bool findFileHolders(const std::vector<FileIdentity>& files, std::vector<FileHolder>* holders) {
  holders->assign(files.size(), FileHolder());
  return false;
}

bool watchFolders(const std::vector<std::string>&) { return false; }

void takeOpenedNames(std::vector<std::string>* paths, bool* all) {
  paths->clear();
  *all = false;
}

std::string userStateFolder() {
  const char* local = environmentValue("LOCALAPPDATA");
  if (!local || !*local) return std::string();
  std::string s = local;
  if (s.back() != '\\' && s.back() != '/') s += '\\';
  return s;
}

bool makePrivateFolder(const std::string& hostFolder) {
  // The folder under LOCALAPPDATA is the user's own by its place.
  std::string path;
  for (size_t i = 0; i <= hostFolder.size(); ++i) {
    if (i == hostFolder.size() || hostFolder[i] == '\\' || hostFolder[i] == '/') {
      if (!path.empty() && !(path.size() == 2 && path[1] == ':')) ::CreateDirectoryW(toWide(path).c_str(), nullptr);
    }
    if (i < hostFolder.size()) path += hostFolder[i];
  }
  DWORD attributes = ::GetFileAttributesW(toWide(hostFolder).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string currentDateTime() {
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return buf;
}

void exitProcess(int status) {
  restoreConsole();
  ::ExitProcess(static_cast<UINT>(status));
}
