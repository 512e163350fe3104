#include "tests/test_support.h"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif  // !_WIN32

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/cp437.h"
#include "common/platform.h"

const char* const kQuorel = QUOREL_PATH;
const char* const kHalvorne = HALVORNE_PATH;
const char* const kSampleTool = SAMPLE_TOOL_PATH;
const std::vector<std::string> kLargeSampleOptions = {"--users",    "300",   "--file-areas", "20",
                                                      "--files",    "40000", "--message-areas", "10",
                                                      "--messages", "15000", "--text",       "1024"};

namespace {

#ifdef BBS_TEST_EMULATOR
const char* const kEmulator = BBS_TEST_EMULATOR;  // words separated by spaces
#else
const char* const kEmulator = "";
#endif

#ifndef _WIN32  // Windows: test_support_win32.cc
void removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") removeTree(path + "/" + n);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

void walk(const std::string& root, const std::string& rel, Tree* tree) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (::lstat((root + "/" + r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) walk(root, r, tree);
    else if (S_ISREG(st.st_mode)) (*tree)[r] = readBytes(root + "/" + r);
  }
  ::closedir(d);
}

RunResult collect(pid_t pid, int outFd, int errFd, int timeoutSeconds) {
  RunResult result;
  int fds[2] = {outFd, errFd};
  std::string* sinks[2] = {&result.out, &result.err};
  bool open[2] = {outFd >= 0, errFd >= 0};
  for (int i = 0; i < 2; ++i)
    if (open[i]) fcntl(fds[i], F_SETFL, O_NONBLOCK);
  const time_t start = time(nullptr);
  int status = 0;
  bool reaped = false;
  char buf[65536];
  for (;;) {
    bool got = false;
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        got = true;
      } else if (n == 0 || (n < 0 && errno == EIO) || (reaped && errno == EAGAIN)) {
        // At the end (a terminal's reads fail with EIO once its other side
        // is closed), or drained after the child is gone: a grandchild may
        // hold the pipe open.
        open[i] = false;
      }
    }
    if (got) continue;
    if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      continue;  // drain what is left
    }
    if (!reaped && time(nullptr) - start > timeoutSeconds) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      reaped = true;
      continue;
    }
    if (reaped && !open[0] && !open[1]) break;
    ::usleep(500);
  }
  for (int i = 0; i < 2; ++i)
    if (fds[i] >= 0) ::close(fds[i]);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bbs-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() { removeTree(path_); }

void removeTreeAt(const std::string& path) { removeTree(path); }

void makeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
  }
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) makeDirs(path.substr(0, slash));
  // Close-on-exec: a program another thread starts meanwhile must not
  // inherit the file and count as a process holding it open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

Bytes readBytes(const std::string& path) {
  Bytes out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
#else
}  // namespace
#endif  // !_WIN32

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

void putLenText(Bytes& rec, size_t offset, const std::string& s) {
  rec.at(offset) = static_cast<uint8_t>(s.size());
  for (size_t i = 0; i < s.size(); ++i) rec.at(offset + 1 + i) = static_cast<uint8_t>(s[i]);
}

void putLe16(Bytes& rec, size_t offset, unsigned value) {
  rec.at(offset) = static_cast<uint8_t>(value & 0xFF);
  rec.at(offset + 1) = static_cast<uint8_t>((value >> 8) & 0xFF);
}

unsigned le16(const Bytes& b, size_t offset) { return b.at(offset) | (b.at(offset + 1) << 8); }

Bytes statusDat(const std::string& dataDir, const std::string& msgDir) {
  Bytes rec(5666, 0);
  putLenText(rec, 0, dataDir);
  putLenText(rec, 320, msgDir);
  return rec;
}

Bytes userLst(const std::vector<std::string>& names) {
  Bytes file(2089, 0xEE);
  for (const std::string& n : names) {
    Bytes rec(2089, 0x11);
    putLenText(rec, 0, n);
    file.insert(file.end(), rec.begin(), rec.end());
  }
  return file;
}

Bytes fileAreaRec(const std::string& name, const std::string& fileName, const std::string& path,
                  uint8_t flags) {
  Bytes rec(237, 0);
  putLenText(rec, 0, name);
  putLenText(rec, 41, fileName);
  putLenText(rec, 54, path);
  rec[163] = flags;
  return rec;
}

Bytes listingHeader(int fileCount) {
  Bytes rec(146, 0x48);
  putLe16(rec, 79, static_cast<unsigned>(fileCount) & 0xFFFF);
  return rec;
}

Bytes listingRec(const std::string& fileName, int uploaderNumber, const std::string& uploader) {
  Bytes rec(146);
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(0x80 + i % 64);
  putLenText(rec, 0, fileName);
  putLe16(rec, 81, static_cast<unsigned>(uploaderNumber) & 0xFFFF);
  putLenText(rec, 83, uploader);
  return rec;
}

Bytes boardRec(const std::string& name, const std::string& fileName, uint8_t baseType) {
  Bytes rec(223, 0);
  putLenText(rec, 0, name);
  putLenText(rec, 41, fileName);
  rec[158] = baseType;
  return rec;
}

Bytes messageHeader(unsigned textLength, const PartySpec& first, const PartySpec& second) {
  Bytes rec(344);
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(0xA0 + i % 32);
  putLe16(rec, 4, textLength);
  const PartySpec* parties[2] = {&first, &second};
  const size_t at[2] = {8, 130};
  for (int p = 0; p < 2; ++p) {
    rec[at[p]] = parties[p]->anonymous;
    putLe16(rec, at[p] + 1, parties[p]->number);
    putLenText(rec, at[p] + 85, parties[p]->name);
  }
  return rec;
}

Bytes message(const PartySpec& first, const PartySpec& second, const std::string& body) {
  Bytes m = messageHeader(static_cast<unsigned>(body.size()), first, second);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

BbsTree::BbsTree(const std::string& root) : bbs(root + "/bbs"), data(root + "/bbs/data/"), msgs(root + "/bbs/msgs/") {}

BbsTree& BbsTree::withoutMessageFolder() {
  messageFolder_ = false;
  return *this;
}

BbsTree& BbsTree::users(const std::vector<std::string>& names) {
  users_ = names;
  return *this;
}

BbsTree& BbsTree::fileArea(const std::string& name, const std::string& tag, const Bytes& listing) {
  fileArea(name, tag);
  return file("data/" + tag + ".DIR", listing);
}

BbsTree& BbsTree::fileArea(const std::string& name, const std::string& tag) {
  uploads_ = concat({uploads_, fileAreaRec(name, tag)});
  return *this;
}

BbsTree& BbsTree::board(const std::string& name, const std::string& tag, const Bytes& base, uint8_t baseType) {
  boards_ = concat({boards_, boardRec(name, tag, baseType)});
  return file("msgs/" + tag + ".BRD", base);
}

BbsTree& BbsTree::board(const std::string& name, const std::string& tag) {
  boards_ = concat({boards_, boardRec(name, tag)});
  return *this;
}

BbsTree& BbsTree::file(const std::string& path, const Bytes& bytes) {
  files_.emplace_back(path, bytes);
  return *this;
}

void BbsTree::write() const {
  writeBytes(bbs + "/STATUS.DAT", messageFolder_ ? statusDat(data, msgs) : statusDat(data));
  writeBytes(data + "USER.LST", userLst(users_));
  if (!uploads_.empty()) writeBytes(data + "UPLOADS.DAT", uploads_);
  if (!boards_.empty()) writeBytes(data + "BOARDS.DAT", boards_);
  for (const auto& f : files_) writeBytes(bbs + "/" + f.first, f.second);
}

Bytes mixedListing(int count) {
  Bytes listing = listingHeader(count);
  for (int i = 0; i < count; ++i) {
    const Bytes r = listingRec("F" + std::to_string(i), i % 5, i % 7 ? "John Doe" : "Lost Soul");
    listing.insert(listing.end(), r.begin(), r.end());
  }
  return listing;
}

Bytes mixedBase(int count) {
  Bytes base;
  for (int i = 0; i < count; ++i) {
    const Bytes m = message({i % 3 ? "Mary Smith" : "Nobody", static_cast<unsigned>(i % 4), 1}, {"Sysop", 2, 1},
                            std::string(static_cast<size_t>(100 + i % 50), 'm'));
    base.insert(base.end(), m.begin(), m.end());
  }
  return base;
}

void writeSnapshot(const std::string& root, const Tree& tree) {
  for (const auto& kv : tree) writeBytes(root + "/" + kv.first, kv.second);
}

#ifndef _WIN32  // Windows: test_support_win32.cc
Tree snapshot(const std::string& root) {
  Tree t;
  walk(root, "", &t);
  return t;
}
#endif  // !_WIN32

std::vector<std::string> programCommand(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  std::string word;
  // The host's own programs (the shell) run as they are.
  const bool host = program.compare(0, 5, "/bin/") == 0 || program.compare(0, 9, "/usr/bin/") == 0;
  for (const char* p = host ? "" : kEmulator;; ++p) {
    if (*p == ' ' || *p == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

#ifndef _WIN32  // Windows: test_support_win32.cc
namespace {

// The argument and environment strings of a program run, built before the
// fork: a child of a process with threads may not allocate.
struct ExecImage {
  std::vector<std::string> envStrings, argStrings;
  std::vector<char*> envp, argv;
};

void prepareExec(ExecImage& x, const std::string& program, const std::vector<std::string>& args,
                 const Env& env) {
  const char* path = std::getenv("PATH");
  x.envStrings.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) x.envStrings.push_back(std::string(keep) + "=" + v);
  }
  // No test run writes a journal into the machine's state folder unless
  // it asks for one (BBS_UNDO set to kUnsetVariable: the default journal).
  if (!env.count("BBS_UNDO")) x.envStrings.push_back("BBS_UNDO=off");
  for (const auto& kv : env)
    if (kv.second != kUnsetVariable) x.envStrings.push_back(kv.first + "=" + kv.second);
  for (auto& s : x.envStrings) x.envp.push_back(&s[0]);
  x.envp.push_back(nullptr);
  x.argStrings = programCommand(program, args);
  for (auto& s : x.argStrings) x.argv.push_back(&s[0]);
  x.argv.push_back(nullptr);
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const Env& env, const std::string& cwd, int timeoutSeconds) {
  ExecImage x;
  prepareExec(x, program, args, env);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    ::execve(x.argv[0], x.argv.data(), x.envp.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return collect(pid, out[0], err[0], timeoutSeconds);
}

RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const Env& env, int columns, int rows, const std::string& cwd,
                        int timeoutSeconds) {
  ExecImage x;
  prepareExec(x, program, args, env);
  struct termios tio;
  std::memset(&tio, 0, sizeof tio);
  cfmakeraw(&tio);  // no output processing: the program's bytes as they are
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, &tio, &ws) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(err[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(127);
    ::execve(x.argv[0], x.argv.data(), x.envp.data());
    _exit(127);
  }
  ::close(slave);
  ::close(err[1]);
  return collect(pid, master, err[0], timeoutSeconds);
}

RunResult runInChild(const std::function<int()>& body, int timeoutSeconds) {
  std::fflush(stdout);
  std::fflush(stderr);
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  ::close(out[1]);
  ::close(err[1]);
  return collect(pid, out[0], err[0], timeoutSeconds);
}
#endif  // !_WIN32

// The thread that shows the count on a terminal, and how it is stopped.
struct Progress::Ticker {
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

Progress::Progress(unsigned total, const std::string& unit, const std::string& prefix)
    : total_(total), unit_(unit), prefix_(prefix), terminal_(standardOutputIsTerminal()) {
  if (!terminal_) return;
  ticker_ = new Ticker;
  ticker_->thread = std::thread([this] {
    std::unique_lock<std::mutex> hold(ticker_->lock);
    while (!ticker_->wake.wait_for(hold, std::chrono::seconds(2), [this] { return ticker_->stopping; }))
      show(done_.load());
  });
}

void Progress::finish() {
  finished_ = true;
  if (!ticker_) return;
  {
    std::lock_guard<std::mutex> hold(ticker_->lock);
    ticker_->stopping = true;
  }
  ticker_->wake.notify_all();
  ticker_->thread.join();
  delete ticker_;
  ticker_ = nullptr;
}

void Progress::caseDone() {
  unsigned done = ++done_;
  if (!terminal_ && !finished_ && done % 1000 == 0) show(done);
}

// One whole line, written past the stdio buffer so that it never lands in
// the copy of that buffer a forked child takes along.  Piped, the lines the
// run printed before go out first; on a terminal the buffer holds at most
// a line not yet finished, which stays where it is.
void Progress::show(unsigned done) {
  static std::mutex showing;
  std::lock_guard<std::mutex> hold(showing);
  char line[64];
  int n = std::snprintf(line, sizeof line, "%u of %u ", done, total_);
  std::string text = prefix_ + std::string(line, static_cast<size_t>(n)) + unit_ + " done\n";
  if (!terminal_) std::fflush(stdout);
  writeStandardOutput(text.data(), text.size());
}

std::string visible(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 0x1b) out += "\\e";
    else if (c == '\n') out += "\\n\n";
    else if (c < 0x20 || c >= 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else out += static_cast<char>(c);
  }
  return out;
}

const char* const kUnsetVariable = "\x01unset";

std::string asWritten(const std::string& utf8) {
#ifdef _WIN32
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned c = 0;
    const size_t n = utf8SequenceAt(utf8, i, &c);
    int byte = n == 0 ? -1 : c < 0x80 ? static_cast<int>(c) : -1;
    for (int b = 0x80; b < 0x100 && byte < 0; ++b)
      if (n > 0 && kCp437[b] == c) byte = b;
    if (byte < 0) throw std::runtime_error("asWritten: no code page 437 byte for the text at " + std::to_string(i));
    out += static_cast<char>(byte);
    i += n == 0 ? 1 : n;
  }
  return out;
#else
  return utf8;
#endif
}

std::string withoutNotWrittenLines(const std::string& out) {
  const std::string tail = " were not written; run again when the BBS is stopped.\n";
  std::string kept;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(at, end - at);
    const bool counted = line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
                         line.find(" of the changes shown for ") != std::string::npos && line[0] >= '0' &&
                         line[0] <= '9';
    if (!counted) kept += line;
    at = end;
  }
  return kept;
}

// The programs run inside the test processes write no journal by default
// either.
#ifdef _WIN32
static const int kJournalOff = [] { return std::getenv("BBS_UNDO") ? 0 : ::_putenv_s("BBS_UNDO", "off"); }();
#else
static const int kJournalOff = [] { return ::setenv("BBS_UNDO", "off", 0); }();
#endif
