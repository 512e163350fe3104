// The programs beside a live BBS in DOSBox: the BBS tree mounted as drive
// C: of a headless DOSBox, and a small DOS program holding or writing one
// of its data files while a repair runs.  Skipped where DOSBox is not
// installed or cannot run.
//
// What DOSBox 0.74 does with the files of a folder mount, as these tests
// rely on it: a DOS open is an open of the host file, held until the DOS
// program closes it.  A DOS write stays in DOSBox's own 4 KiB buffer until
// the program closes the file, seeks in it or writes past the buffer; a
// commit call (INT 21h AH=68h) does not put it into the host file.  A file
// created on the host while DOSBox runs can be opened from DOS at once,
// but a directory search (DIR, INT 21h AH=4Eh) finds it only after RESCAN.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/screens.h"
#include "tests/test_support.h"

namespace {

// The up-front look at every area's file before the first write, and the
// watch for data files opened while the run goes on, are not there yet:
// the cases that need them are skipped until these are true.
constexpr bool kUpFrontCheck = true;  // DosBoxHeldBeforeTheRun.InALaterArea
constexpr bool kOpenWatch = true;     // DosBoxOpenedDuringTheRun.InALaterArea

// How long DOSBox may take to start and reach the DOS program, and to end
// after the release: generous bounds, never reached when all is well.
constexpr int kStartSeconds = 30;
constexpr int kEndSeconds = 15;

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
bool startsWith(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
std::string tail(const std::string& s, size_t n = 400) { return visible(s.substr(s.size() > n ? s.size() - n : 0)); }

// ---------------------------------------------------------------------------
// The DOS program: a .COM file, loaded at offset 100h of its segment.
//
// Its command line (the tail at 81h of its program segment prefix) names a
// file.  It opens the file for reading and writing; when its data block
// holds bytes it writes them at the offset given there and commits them;
// then it creates D:\HELD.FLG, waits until D:\GO.FLG can be opened (trying
// every 65 ms) and closes the file.  Any call that fails ends it at once
// with status 1, before D:\HELD.FLG is there.  The release flag is found
// by opening it: a directory search would not see a file created on the
// host meanwhile.
const uint8_t kDosCode[] = {
    // The file name: the first word of the command tail, ended with a 0.
    0xBE, 0x81, 0x00,        // 0100  mov si,0081h        ; the command tail
    0xAC,                    // 0103  lodsb               ; skip the blanks before the name
    0x3C, 0x20,              // 0104  cmp al,20h
    0x74, 0xFB,              // 0106  je 0103h
    0x8D, 0x54, 0xFF,        // 0108  lea dx,[si-1]       ; DS:DX = the name
    0x3C, 0x21,              // 010B  cmp al,21h          ; a blank or the closing CR ends it
    0x72, 0x03,              // 010D  jb 0112h
    0xAC,                    // 010F  lodsb
    0xEB, 0xF9,              // 0110  jmp 010Bh
    0xC6, 0x44, 0xFF, 0x00,  // 0112  mov byte [si-1],0
    // Open it for reading and writing; the handle stays in DI.
    0xB8, 0x02, 0x3D,  // 0116  mov ax,3D02h        ; open, read/write
    0xCD, 0x21,        // 0119  int 21h
    0x72, 0x63,        // 011B  jc 0180h
    0x89, 0xC7,        // 011D  mov di,ax
    // The bytes of the data block, if any, written at its offset.
    0x8B, 0x0E, 0x9F, 0x01,  // 011F  mov cx,[019Fh]      ; how many bytes
    0xE3, 0x22,              // 0123  jcxz 0147h
    0x89, 0xFB,              // 0125  mov bx,di
    0xB8, 0x00, 0x42,        // 0127  mov ax,4200h        ; seek from the start
    0x8B, 0x0E, 0x9D, 0x01,  // 012A  mov cx,[019Dh]      ; offset, high word
    0x8B, 0x16, 0x9B, 0x01,  // 012E  mov dx,[019Bh]      ; offset, low word
    0xCD, 0x21,              // 0132  int 21h
    0x72, 0x4A,              // 0134  jc 0180h
    0xB4, 0x40,              // 0136  mov ah,40h          ; write
    0x8B, 0x0E, 0x9F, 0x01,  // 0138  mov cx,[019Fh]
    0xBA, 0xA1, 0x01,        // 013C  mov dx,01A1h        ; the bytes
    0xCD, 0x21,              // 013F  int 21h
    0x72, 0x3D,              // 0141  jc 0180h
    0xB4, 0x68,              // 0143  mov ah,68h          ; commit (BX = handle)
    0xCD, 0x21,              // 0145  int 21h
    // D:\HELD.FLG: the file is held (and written).
    0xB4, 0x3C,        // 0147  mov ah,3Ch          ; create
    0x31, 0xC9,        // 0149  xor cx,cx           ; plain attributes
    0xBA, 0x85, 0x01,  // 014B  mov dx,0185h        ; "D:\HELD.FLG"
    0xCD, 0x21,        // 014E  int 21h
    0x72, 0x2E,        // 0150  jc 0180h
    0x89, 0xC3,        // 0152  mov bx,ax
    0xB4, 0x3E,        // 0154  mov ah,3Eh          ; close it
    0xCD, 0x21,        // 0156  int 21h
    // Wait until D:\GO.FLG opens.
    0xB8, 0x00, 0x3D,  // 0158  mov ax,3D00h        ; open, read only
    0xBA, 0x91, 0x01,  // 015B  mov dx,0191h        ; "D:\GO.FLG"
    0xCD, 0x21,        // 015E  int 21h
    0x73, 0x0B,        // 0160  jnc 016Dh
    0xB4, 0x86,        // 0162  mov ah,86h          ; BIOS wait, CX:DX microseconds
    0xB9, 0x01, 0x00,  // 0164  mov cx,1            ; 65,536 us
    0x31, 0xD2,        // 0167  xor dx,dx
    0xCD, 0x15,        // 0169  int 15h
    0xEB, 0xEB,        // 016B  jmp 0158h
    // Released: close the flag and the file, and end.
    0x89, 0xC3,        // 016D  mov bx,ax
    0xB4, 0x3E,        // 016F  mov ah,3Eh          ; close D:\GO.FLG
    0xCD, 0x21,        // 0171  int 21h
    0x89, 0xFB,        // 0173  mov bx,di
    0xB4, 0x3E,        // 0175  mov ah,3Eh          ; close the file
    0xCD, 0x21,        // 0177  int 21h
    0x72, 0x05,        // 0179  jc 0180h
    0xB8, 0x00, 0x4C,  // 017B  mov ax,4C00h        ; end, status 0
    0xCD, 0x21,        // 017E  int 21h
    0xB8, 0x01, 0x4C,  // 0180  mov ax,4C01h        ; end, status 1
    0xCD, 0x21,        // 0183  int 21h
    // Data.
    'D', ':', '\\', 'H', 'E', 'L', 'D', '.', 'F', 'L', 'G', 0,  // 0185  "D:\HELD.FLG"
    'D', ':', '\\', 'G', 'O', '.', 'F', 'L', 'G', 0,            // 0191  "D:\GO.FLG"
    // 019B: the data block (offset, low and high word; count; bytes).
};
static_assert(sizeof kDosCode == 0x9B, "the data block starts at 019Bh");

// The DOS program with its data block: the bytes to write at offset (none:
// it only holds the file).
Bytes dosProgram(uint32_t offset = 0, const Bytes& bytes = {}) {
  Bytes p(kDosCode, kDosCode + sizeof kDosCode);
  for (const unsigned word : {offset & 0xFFFFu, offset >> 16, static_cast<unsigned>(bytes.size())}) {
    p.push_back(static_cast<uint8_t>(word & 0xFF));
    p.push_back(static_cast<uint8_t>(word >> 8));
  }
  p.insert(p.end(), bytes.begin(), bytes.end());
  return p;
}

// ---------------------------------------------------------------------------
// DOSBox, headless.

// The dosbox program on PATH, or "".
std::string dosboxProgram() {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/dosbox";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

// Whether process pid holds the file at hostPath open (a link in its
// /proc/PID/fd to the same device and inode).
bool holdsFile(pid_t pid, const std::string& hostPath) {
  struct stat want;
  if (::stat(hostPath.c_str(), &want) != 0) return false;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(folder.c_str());
  if (!fds) return false;
  bool held = false;
  while (struct dirent* e = ::readdir(fds)) {
    struct stat st;
    if (e->d_name[0] != '.' && ::stat((folder + "/" + e->d_name).c_str(), &st) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino)
      held = true;
  }
  ::closedir(fds);
  return held;
}

// One DOSBox running the DOS program once.  Drive C: is the BBS tree's
// root; drive D: a folder of its own with the program, the configuration,
// DOSBox's log, its home and the flag files.  The destructor kills a
// DOSBox still running.
class DosBox {
 public:
  enum class Start {
    kHolding,    // the DOS program holds the file (and has written to it)
    kDone,       // released at once: DOSBox has ended after the program
    kCannotRun,  // DOSBox ended, or hung, before it ran anything
    kFailed,     // the DOS program ended without holding the file, or hung
  };

  DosBox() = default;
  DosBox(const DosBox&) = delete;
  DosBox& operator=(const DosBox&) = delete;
  ~DosBox() { kill(); }

  // Starts DOSBox with the DOS program and its argument dosPath, and waits
  // until the program holds the file.  With releaseAtOnce the release flag
  // is there from the start, and it waits until DOSBox has ended.
  Start start(const std::string& driveC, const Bytes& program, const std::string& dosPath, bool releaseAtOnce) {
    writeBytes(tools_ / "HOLD.COM", program);
    writeBytes(tools_ / "DOSBOX.CONF", text(configuration(driveC, dosPath)));
    if (releaseAtOnce) writeBytes(tools_ / "GO.FLG", {});
    const std::string dosbox = dosboxProgram();
    // Headless: no window, no sound; its home (for a configuration of its
    // own, if it wrote one) is drive D:'s folder.
    std::vector<std::string> envStrings = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "HOME=" + tools_.path(),
                                           std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::vector<std::string> words = {dosbox, "-conf", tools_ / "DOSBOX.CONF", "-noconsole"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int out = ::open((tools_ / "dosbox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never left waiting for a release
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(out);
    ::close(in);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (std::chrono::steady_clock::now() < end) {
      if (!releaseAtOnce && fileExists(tools_ / "HELD.FLG")) return Start::kHolding;
      if (ended()) {
        if (!fileExists(tools_ / "UP.TXT")) return Start::kCannotRun;
        return releaseAtOnce && fileExists(tools_ / "HELD.FLG") ? Start::kDone : Start::kFailed;
      }
      ::usleep(5000);
    }
    const bool up = fileExists(tools_ / "UP.TXT");
    kill();
    return up ? Start::kFailed : Start::kCannotRun;
  }

  pid_t pid() const { return pid_; }

  // Lets the DOS program close the file and DOSBox end; false when it had
  // not ended after kEndSeconds (it is then killed).
  bool release() {
    writeBytes(tools_ / "GO.FLG", {});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kEndSeconds);
    while (std::chrono::steady_clock::now() < end) {
      if (ended()) return true;
      ::usleep(5000);
    }
    kill();
    return false;
  }

  // DOSBox's console lines, for failure messages.
  std::string log() const {
    const Bytes b = fileExists(tools_ / "dosbox.log") ? readBytes(tools_ / "dosbox.log") : Bytes();
    return std::string(b.begin(), b.end());
  }

 private:
  // The configuration: headless, no sound or MIDI device, no keyboard
  // layout to load; the autoexec mounts the two drives, notes that it ran
  // (D:\UP.TXT), runs the DOS program and leaves DOSBox.
  std::string configuration(const std::string& driveC, const std::string& dosPath) const {
    return "[sdl]\r\noutput=surface\r\n"
           "[mixer]\r\nnosound=true\r\n"
           "[speaker]\r\npcspeaker=false\r\n"
           "[midi]\r\nmpu401=none\r\nmididevice=none\r\n"
           "[dos]\r\nkeyboardlayout=none\r\n"
           "[autoexec]\r\n"
           "mount c \"" + driveC + "\"\r\n"
           "mount d \"" + tools_.path() + "\"\r\n"
           "echo up>D:\\UP.TXT\r\n"
           "c:\r\n"
           "D:\\HOLD.COM " + dosPath + "\r\n"
           "exit\r\n";
  }

  bool ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  TempDir tools_;
  pid_t pid_ = -1;
};

// Why DOSBox cannot be used here, or "".
std::string whyNoDosbox() {
  if (dosboxProgram().empty()) return "dosbox is not installed (Debian package dosbox; tools/install-deps.sh installs it)";
  return "";
}

// Starts box holding (or, with releaseAtOnce, having written and closed)
// the file; false with a note in note when DOSBox cannot run here (the
// caller skips) and a test failure when the DOS program did not do it.
bool startDosbox(DosBox& box, const std::string& driveC, const Bytes& program, const std::string& dosPath,
                 bool releaseAtOnce, std::string* note) {
  switch (box.start(driveC, program, dosPath, releaseAtOnce)) {
    case DosBox::Start::kHolding:
    case DosBox::Start::kDone:
      return true;
    case DosBox::Start::kCannotRun:
      *note = "DOSBox does not run here: " + box.log();
      return false;
    case DosBox::Start::kFailed:
      ADD_FAILURE() << "the DOS program did not get hold of " << dosPath << "\n" << box.log();
      return false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The BBS: drive C: is root, BBS=root/bbs.  Three users; three file areas
// and three message bases, First, Middle and Last.  Middle spans many read
// windows and prints far more than a pipe holds, so a run whose output is
// not read stays inside it; First and Last fit in one window.  Every
// uploader and every message party stands with a wrong number, so every
// record is repaired.

const char* const kAreaNames[] = {"First", "Middle", "Last"};
const char* const kAreaFiles[] = {"FIRST", "MIDDLE", "LAST"};
const int kAreaRecords[] = {20, 3000, 20};
constexpr size_t kListingRecord = 146;
constexpr size_t kUploaderNumber = 81;  // in a listing record

void writeTree(const std::string& root) {
  const std::string data = root + "/bbs/data/", msgs = root + "/bbs/msgs/";
  writeBytes(root + "/bbs/STATUS.DAT", statusDat("C:\\BBS\\DATA\\", "C:\\BBS\\MSGS\\"));
  writeBytes(data + "USER.LST", userLst({"Sysop", "John Doe", "Mary Smith"}));
  Bytes areas, boards;
  for (int a = 0; a < 3; ++a) {
    areas = concat({areas, fileAreaRec(kAreaNames[a], kAreaFiles[a])});
    boards = concat({boards, boardRec(kAreaNames[a], kAreaFiles[a])});
    Bytes listing = listingHeader(kAreaRecords[a]);
    Bytes base;
    for (int i = 0; i < kAreaRecords[a]; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%c%04d.ZIP", kAreaFiles[a][0], i);
      const Bytes rec = listingRec(name, 1, "John Doe");
      const Bytes msg = message({"John Doe", 3, 0}, {"Mary Smith", 1, 0}, std::string(80 + i % 40, 'm'));
      listing.insert(listing.end(), rec.begin(), rec.end());
      base.insert(base.end(), msg.begin(), msg.end());
    }
    writeBytes(data + kAreaFiles[a] + ".DIR", listing);
    writeBytes(msgs + kAreaFiles[a] + ".BRD", base);
  }
  writeBytes(data + "UPLOADS.DAT", areas);
  writeBytes(data + "BOARDS.DAT", boards);
}

struct Prog {
  const char* name;
  const char* path;
  std::string (*preamble)();
  const char* folder;  // of the area files, under bbs/
  const char* ext;
  bool quorel;
};
const Prog kQ = {"quorel", kQuorel, quorelPreamble, "data", ".DIR", true};
const Prog kH = {"halvorne", kHalvorne, halvornePreamble, "msgs", ".BRD", false};

Env envFor(const std::string& root, bool dry = false, bool force = false) {
  Env env = {{"BBS", root + "/bbs"}, {"BBS_CONSOLE", "cp437"}, {"BBS_DRY_RUN", dry ? "1" : "0"}};
  if (force) env["BBS_FORCE"] = "1";
  return env;
}

// An area's file: relative to the tree's root, and as DOS and the programs
// name it.
std::string areaFile(const Prog& p, int area) { return std::string("bbs/") + p.folder + "/" + kAreaFiles[area] + p.ext; }
std::string areaDosPath(const Prog& p, int area) {
  return std::string("C:\\BBS\\") + (p.quorel ? "DATA\\" : "MSGS\\") + kAreaFiles[area] + p.ext;
}
// The text of an area's heading, as far as a pause needs it.
std::string headingText(int area) { return std::string("Processing \x1b[1m") + kAreaNames[area]; }

// The tree as a complete run of the program leaves it.
Tree repairedTree(const Prog& p, const Tree& original) {
  TempDir dir;
  writeSnapshot(dir.path(), original);
  const RunResult r = runProgram(p.path, {"*ALL*"}, envFor(dir.path()));
  EXPECT_EQ(r.status, 0) << tail(r.out);
  return snapshot(dir.path());
}

// Whether actual is original with some of the repair's changes in it: the
// same length, and each run of bytes where original and repaired differ
// (one stored number) wholly the one or the other; every other byte is
// the original's.  Bytes in [skipFrom, skipTo) are passed over.
bool partlyRepaired(const Bytes& actual, const Bytes& original, const Bytes& repaired, size_t skipFrom = 0,
                    size_t skipTo = 0) {
  if (actual.size() != original.size() || repaired.size() != original.size()) return false;
  size_t i = 0;
  while (i < original.size()) {
    if (i >= skipFrom && i < skipTo) {
      ++i;
      continue;
    }
    if (original[i] == repaired[i]) {
      if (actual[i] != original[i]) return false;
      ++i;
      continue;
    }
    size_t j = i;
    while (j < original.size() && original[j] != repaired[j] && !(j >= skipFrom && j < skipTo)) ++j;
    const bool asOriginal = std::equal(actual.begin() + i, actual.begin() + j, original.begin() + i);
    const bool asRepaired = std::equal(actual.begin() + i, actual.begin() + j, repaired.begin() + i);
    if (!asOriginal && !asRepaired) return false;
    i = j;
  }
  return true;
}

// Runs the program beside its own DOSBox holding the file of the area
// from before the start: the real run and the dry run are refused before
// anything is written, naming the file and DOSBox; when DOSBox ends,
// every byte of the tree is still as it was.
void heldBeforeTheRun(int area, std::string* skip) {
  for (const Prog& p : {kQ, kH}) {
    TempDir dir;
    writeTree(dir.path());
    const Tree before = snapshot(dir.path());
    DosBox box;
    if (!startDosbox(box, dir.path(), dosProgram(), areaDosPath(p, area), false, skip)) return;
    EXPECT_TRUE(holdsFile(box.pid(), dir / areaFile(p, area))) << "DOSBox does not hold the host file";
    const std::string message = fatal(areaDosPath(p, area) + " is open in process " + std::to_string(box.pid()) +
                                      " (dosbox): stop the BBS first.");
    for (const bool dry : {false, true}) {
      const std::string where = std::string(p.name) + " " + kAreaNames[area] + (dry ? " dry run" : "");
      const RunResult r = runProgram(p.path, {"*ALL*"}, envFor(dir.path(), dry));
      EXPECT_EQ(r.status, 1) << where;
      EXPECT_TRUE(startsWith(r.out, p.preamble())) << where << "\n" << visible(r.out);
      EXPECT_TRUE(endsWith(r.out, message + (dry ? "Dry run: no file was changed.\n" : ""))) << where << "\n"
                                                                                             << tail(r.out);
      EXPECT_FALSE(contains(r.out, "Reassigned")) << where << ": changes shown\n" << tail(r.out);
      EXPECT_EQ(r.err, "") << where;
      EXPECT_TRUE(snapshot(dir.path()) == before) << where << ": a file changed";
    }
    EXPECT_TRUE(box.release()) << "DOSBox did not end\n" << box.log();
    EXPECT_TRUE(snapshot(dir.path()) == before) << p.name << ": a file changed as DOSBox closed it";
  }
}

// Whether the process waits to write into a full pipe.
bool waitsOnPipe(pid_t pid) {
  const Bytes b = readBytes("/proc/" + std::to_string(pid) + "/wchan");
  return contains(std::string(b.begin(), b.end()), "pipe_write");
}

// Starts the program on the tree and lets it run into the Middle area,
// whose output is not read: it goes on until a pipe's worth of it waits,
// somewhere in Middle's first windows, and is then paused (SIGSTOP).
Child pausedInMiddle(const Prog& p, const std::string& root, bool force) {
  Child c = spawnChild(p.path, {"*ALL*"}, envFor(root, false, force));
  EXPECT_TRUE(pumpUntil(c, headingText(1), 60000)) << p.name << " never reached Middle\n" << tail(c.o);
  for (int i = 0; i < 10000 && !waitsOnPipe(c.pid); ++i) ::usleep(1000);
  stopProcess(c.pid);
  return c;
}

// ---------------------------------------------------------------------------

TEST(DosBoxHeldBeforeTheRun, InTheFirstArea) {
  const std::string why = whyNoDosbox();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string skip;
  heldBeforeTheRun(0, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The earlier areas stay unwritten too: the BBS is live while they would be.
TEST(DosBoxHeldBeforeTheRun, InALaterArea) {
  if (!kUpFrontCheck) GTEST_SKIP() << "the up-front look at every area's file is not built yet (kUpFrontCheck)";
  const std::string why = whyNoDosbox();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string skip;
  heldBeforeTheRun(2, &skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// DOSBox opens the Last area's file while the run is in Middle: the run
// stops before its next write; what it wrote before stays, Last is never
// written.
TEST(DosBoxOpenedDuringTheRun, InALaterArea) {
  if (!kOpenWatch) GTEST_SKIP() << "the watch for data files opened during the run is not built yet (kOpenWatch)";
  const std::string why = whyNoDosbox();
  if (!why.empty()) GTEST_SKIP() << why;
  for (const Prog& p : {kQ, kH}) {
    TempDir dir;
    writeTree(dir.path());
    const Tree original = snapshot(dir.path());
    const Tree repaired = repairedTree(p, original);
    Child run = pausedInMiddle(p, dir.path(), false);
    ChildReaper reaper{run};
    DosBox box;
    std::string skip;
    if (!startDosbox(box, dir.path(), dosProgram(), areaDosPath(p, 2), false, &skip)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      return;
    }
    EXPECT_TRUE(holdsFile(box.pid(), dir / areaFile(p, 2))) << "DOSBox does not hold the host file";
    ::kill(run.pid, SIGCONT);
    const RunResult r = finishChild(run);
    EXPECT_EQ(r.status, 1) << p.name << "\n" << tail(r.out);
    EXPECT_TRUE(contains(r.out, fatal(areaDosPath(p, 2) +
                                      " was opened by another program during the repair; stop the BBS first.")))
        << p.name << "\n" << tail(r.out);
    EXPECT_FALSE(contains(r.out, "run complete")) << p.name;
    const Tree after = snapshot(dir.path());
    ASSERT_EQ(after.size(), original.size()) << p.name;
    for (const auto& kv : original) {
      const std::string& file = kv.first;
      if (file == areaFile(p, 0)) {
        EXPECT_TRUE(after.at(file) == repaired.at(file)) << p.name << ": " << file << " is not repaired";
      } else if (file == areaFile(p, 1)) {
        EXPECT_TRUE(partlyRepaired(after.at(file), kv.second, repaired.at(file))) << p.name << ": " << file;
      } else {
        EXPECT_TRUE(after.at(file) == kv.second) << p.name << ": " << file << " changed";
      }
    }
    EXPECT_TRUE(box.release()) << "DOSBox did not end\n" << box.log();
    EXPECT_TRUE(snapshot(dir.path()) == after) << p.name << ": a file changed as DOSBox closed it";
  }
}

// A DOS program writes into a listing while a forced run (no look at other
// holders) is paused in Middle, and closes it, so that its bytes reach the
// host file.  Written into Last, ahead of the run: the run reads them as
// they are and completes.  Written into the Middle record the run showed
// last, whose window it holds: the run writes around them, or stops with
// "was changed by another program".  Never are they put back.
TEST(DosBoxWriterDuringTheRun, ItsBytesStay) {
  const std::string why = whyNoDosbox();
  if (!why.empty()) GTEST_SKIP() << why;
  // A record's uploader, number and name, as the BBS might write it: Mary
  // Smith, who is user 3, so the repair has nothing to change there.
  const Bytes written = concat({{3, 0, 10}, text("Mary Smith")});
  for (const int area : {2, 1}) {
    TempDir dir;
    writeTree(dir.path());
    const Tree original = snapshot(dir.path());
    const Tree repaired = repairedTree(kQ, original);
    Child run = pausedInMiddle(kQ, dir.path(), true);
    ChildReaper reaper{run};
    // The record last shown, in Middle; the fourth, in Last.
    long record = 4;
    if (area == 1) {
      pumpUntil(run, "", 200);  // what the stopped run has printed
      const std::string label = "(\x1b[0mM";
      const size_t at = run.o.rfind(label);
      ASSERT_NE(at, std::string::npos) << tail(run.o);
      record = std::atol(run.o.c_str() + at + label.size()) + 1;
    }
    const size_t offset = static_cast<size_t>(record) * kListingRecord + kUploaderNumber;
    const std::string file = areaFile(kQ, area);
    DosBox box;
    std::string skip;
    if (!startDosbox(box, dir.path(), dosProgram(static_cast<uint32_t>(offset), written), areaDosPath(kQ, area), true,
                     &skip)) {
      if (!skip.empty()) GTEST_SKIP() << skip;
      return;
    }
    const Bytes onHost = readBytes(dir / file);
    ASSERT_TRUE(std::equal(written.begin(), written.end(), onHost.begin() + static_cast<long>(offset)))
        << "the DOS program's bytes are not in the host file after it closed it";
    ::kill(run.pid, SIGCONT);
    const RunResult r = finishChild(run);
    const std::string where = std::string(kAreaNames[area]) + " record " + std::to_string(record);
    const Tree after = snapshot(dir.path());
    const Bytes& now = after.at(file);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), now.begin() + static_cast<long>(offset)))
        << where << ": the DOS program's bytes were put back";
    if (r.status == 0) {
      // Every record repaired but, in Last, the one the DOS program wrote.
      if (area == 2) {
        EXPECT_TRUE(endsWith(r.out, quorelClosing(kAreaRecords[0] + kAreaRecords[1] + kAreaRecords[2] - 1)))
            << where << "\n" << tail(r.out);
      }
      EXPECT_TRUE(contains(r.out, "run complete")) << where << "\n" << tail(r.out);
      for (const auto& kv : repaired) {
        if (kv.first != file) {
          EXPECT_TRUE(after.at(kv.first) == kv.second) << where << ": " << kv.first;
        }
      }
      Bytes want = repaired.at(file);
      std::copy(written.begin(), written.end(), want.begin() + static_cast<long>(offset));
      EXPECT_TRUE(now == want) << where << ": " << file;
    } else {
      // Stopped in Middle: First is repaired, Middle in part, the rest
      // as it was.
      EXPECT_EQ(area, 1) << "the run stopped, though nothing it held was written\n" << tail(r.out);
      EXPECT_EQ(r.status, 1) << where << "\n" << tail(r.out);
      EXPECT_TRUE(contains(r.out, fatal(areaDosPath(kQ, area) + " was changed by another program during the repair.")))
          << where << "\n" << tail(r.out);
      for (const auto& kv : original) {
        if (kv.first == file) {
          EXPECT_TRUE(partlyRepaired(now, kv.second, repaired.at(file), offset, offset + written.size())) << where;
        } else if (kv.first == areaFile(kQ, 0)) {
          EXPECT_TRUE(after.at(kv.first) == repaired.at(kv.first)) << where << ": " << kv.first << " is not repaired";
        } else {
          EXPECT_TRUE(after.at(kv.first) == kv.second) << where << ": " << kv.first << " changed";
        }
      }
    }
  }
}

}  // namespace
