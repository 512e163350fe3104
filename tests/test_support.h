// Helpers the tests share: temporary BBS trees laid out byte by byte from
// the record offsets, running the built programs, and a terminal emulator.
#ifndef TESTS_TEST_SUPPORT_H
#define TESTS_TEST_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void makeDirs(const std::string& path);
// Removes a file or a directory with everything in it.
void removeTreeAt(const std::string& path);
void writeBytes(const std::string& path, const Bytes& bytes);
Bytes readBytes(const std::string& path);
bool fileExists(const std::string& path);
Bytes concat(const std::vector<Bytes>& parts);
Bytes text(const std::string& s);

// Record images, written from the host's offsets.
void putLenText(Bytes& rec, size_t offset, const std::string& s);
void putLe16(Bytes& rec, size_t offset, unsigned value);
unsigned le16(const Bytes& b, size_t offset);

// STATUS.DAT: data directory at 0, message directory at 320, 5,666 bytes.
Bytes statusDat(const std::string& dataDir, const std::string& msgDir = "");
// USER.LST: record 0, then one 2,089-byte record per name (raw field text).
Bytes userLst(const std::vector<std::string>& names);
// UPLOADS.DAT record (237 bytes).
Bytes fileAreaRec(const std::string& name, const std::string& fileName,
                  const std::string& path = "", uint8_t flags = 0);
// Listing header and file record (146 bytes each).
Bytes listingHeader(int fileCount);
Bytes listingRec(const std::string& fileName, int uploaderNumber, const std::string& uploader);
// BOARDS.DAT record (223 bytes).
Bytes boardRec(const std::string& name, const std::string& fileName, uint8_t baseType = 0);
// A message header (344 bytes) for two parties, and a whole message.
struct PartySpec {
  std::string name;
  unsigned number = 0;
  uint8_t anonymous = 0;
};
Bytes messageHeader(unsigned textLength, const PartySpec& first, const PartySpec& second);
Bytes message(const PartySpec& first, const PartySpec& second, const std::string& body);

// Every regular file under root, by relative path.
using Tree = std::map<std::string, Bytes>;
Tree snapshot(const std::string& root);

struct RunResult {
  int status = -1;       // exit status, or -1 when killed by a signal
  int signal = 0;
  std::string out;  // standard output: the screen
  std::string err;  // standard error: the diagnostics
};
using Env = std::map<std::string, std::string>;
// An Env value that leaves the variable unset (BBS_UNDO is otherwise set to
// "off" for every run of a test).
extern const char* const kUnsetVariable;

// Runs a built program with only the given environment (plus PATH) in cwd.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const Env& env, const std::string& cwd = "", int timeoutSeconds = 60);
// Runs a built program as runProgram does, with standard input and output
// on a new pseudo-terminal of the given size; out is what the terminal
// received, byte for byte.
RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const Env& env, int columns, int rows = 25, const std::string& cwd = "",
                        int timeoutSeconds = 60);
// The command line that starts a built program: the program and its
// arguments, behind the emulator that runs the target's programs when the
// tests were cross-built (qemu-user for ARM64); the host's own programs
// (in /bin and /usr/bin) need none.
std::vector<std::string> programCommand(const std::string& program, const std::vector<std::string>& args);
// Runs body in a child process with standard output captured; the child's
// exit status is body's return value or whatever the body exits with.
RunResult runInChild(const std::function<int()>& body, int timeoutSeconds = 60);

// How far a long run of cases is, on standard output: "N of M cases done"
// every two seconds while standard output is a terminal, otherwise after
// every thousandth case.  Nothing is printed once the object is gone, so
// the run's own closing lines stay last.  caseDone may be called from any
// thread.
class Progress {
 public:
  // unit names the cases ("cases", "trials"); prefix, when not empty,
  // starts each line ("quorel: ").
  Progress(unsigned total, const std::string& unit, const std::string& prefix = "");
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void caseDone();
  // Nothing more is printed from here on.
  void finish();

 private:
  void show(unsigned done);
  struct Ticker;
  unsigned total_;
  std::string unit_, prefix_;
  std::atomic<unsigned> done_{0};
  Ticker* ticker_ = nullptr;  // on a terminal only
  bool terminal_;
  bool finished_ = false;
};

extern const char* const kQuorel;
extern const char* const kHalvorne;
extern const char* const kSampleTool;

// The screen without the lines that say how many shown changes were not
// written ("N of the changes shown for PATH were not written; ...").
std::string withoutNotWrittenLines(const std::string& out);

// The byte stream with ESC written as \e, for readable failure messages.
std::string visible(const std::string& s);

// UTF-8 text (the text and ansi screens, the lines on standard error) as
// the programs write it to a pipe or a file on this system: as it is on
// POSIX; on Windows in code page 437, the OEM code page of the tests'
// Wine, each glyph as its byte (every glyph given must have one above the
// control bytes).
std::string asWritten(const std::string& utf8);

#endif  // TESTS_TEST_SUPPORT_H
