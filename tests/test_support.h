// Helpers the tests share: temporary BBS trees laid out byte by byte from
// the record offsets, running the built programs, and a terminal emulator.
#ifndef TESTS_TEST_SUPPORT_H
#define TESTS_TEST_SUPPORT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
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

// A BBS tree as most tests lay one out: ROOT/bbs/STATUS.DAT names the data
// folder ROOT/bbs/data/ (USER.LST, UPLOADS.DAT, BOARDS.DAT and the
// listings TAG.DIR) and the message folder ROOT/bbs/msgs/ (the message
// bases TAG.BRD) by host path.  The areas' records go into UPLOADS.DAT and
// BOARDS.DAT in the order given; an area's file is written only when it is
// given (an area without one is missing), and a list with no area is not
// written at all.  write() lays the tree out; the builder writes nothing
// before.
class BbsTree {
 public:
  explicit BbsTree(const std::string& root);
  // STATUS.DAT names no message folder.
  BbsTree& withoutMessageFolder();
  BbsTree& users(const std::vector<std::string>& names);
  // A file area, with its listing or with none.
  BbsTree& fileArea(const std::string& name, const std::string& tag, const Bytes& listing);
  BbsTree& fileArea(const std::string& name, const std::string& tag);
  // A message area, with its base or with none.
  BbsTree& board(const std::string& name, const std::string& tag, const Bytes& base, uint8_t baseType = 0);
  BbsTree& board(const std::string& name, const std::string& tag);
  // Any other file, by its path below ROOT/bbs/ ("msgs/local.brd").
  BbsTree& file(const std::string& path, const Bytes& bytes);
  void write() const;

  const std::string bbs;   // ROOT/bbs
  const std::string data;  // ROOT/bbs/data/
  const std::string msgs;  // ROOT/bbs/msgs/

 private:
  bool messageFolder_ = true;
  std::vector<std::string> users_;
  Bytes uploads_, boards_;
  std::vector<std::pair<std::string, Bytes>> files_;  // by path below bbs/, in order
};

// Ready-made areas: a listing of count records "F0", "F1", ... whose
// uploader numbers (i % 5) need repairs throughout, every seventh by "Lost
// Soul" (not a user), the others by John Doe; a base of count messages
// from Mary Smith (every third from "Nobody") to Sysop, numbers i % 4 and
// 2, both parties anonymous, texts of 100 to 149 bytes.
Bytes mixedListing(int count);
Bytes mixedBase(int count);

// Every regular file under root, by relative path.
using Tree = std::map<std::string, Bytes>;
Tree snapshot(const std::string& root);
// Lays a snapshot out again under root.
void writeSnapshot(const std::string& root, const Tree& tree);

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
// make_sample_bbs's options for a large BBS: 300 users, 20 file areas of
// 40,000 files in all, 10 message areas of 15,000 messages with texts of
// up to 1 KiB.
extern const std::vector<std::string> kLargeSampleOptions;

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
