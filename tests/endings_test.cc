// How runs end: the exit statuses, an interruption seen by a shell, a dry
// run interrupted, one repair at a time on a BBS, and the refusal to repair
// files another process holds open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/screens.h"
#include "tests/test_support.h"

namespace {

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

const std::string kInterrupted = fatal("Interrupted: every change shown is in the files; run again to finish.");
const std::string kDryLine = "Dry run: no file was changed.\n";

// A program started in the background, its output read as it comes.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string o, e;
};

Child spawn(const std::string& program, const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> envStrings = {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) envStrings.push_back(std::string(keep) + "=" + v);
  for (const auto& kv : env) envStrings.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> words = programCommand(program, args);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads what the child wrote for up to ms milliseconds, or until
// standard output holds needle.  False on the time running out or the
// output's end.
bool pumpUntil(Child& c, const std::string& needle, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (needle.empty() || !contains(c.o, needle)) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    struct pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    const int nfds = c.err >= 0 ? 2 : 1;
    if (c.out < 0) return false;
    if (::poll(fds, static_cast<nfds_t>(nfds), left) <= 0) continue;
    for (int i = 0; i < nfds; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      int& fd = i == 0 ? c.out : c.err;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? c.o : c.e).append(buf, static_cast<size_t>(n));
      else {
        ::close(fd);
        fd = -1;
        if (i == 0) return contains(c.o, needle) && !needle.empty();
      }
    }
  }
  return true;
}

// Reads to the end and waits for the child.
RunResult finish(Child& c) {
  while (c.out >= 0) pumpUntil(c, "", 30000);
  while (c.err >= 0) {
    char buf[4096];
    ssize_t n = ::read(c.err, buf, sizeof buf);
    if (n > 0) c.e.append(buf, static_cast<size_t>(n));
    else {
      ::close(c.err);
      c.err = -1;
    }
  }
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  RunResult r;
  r.out = c.o;
  r.err = c.e;
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// The state letter of a process in /proc/N/stat.
char processState(pid_t pid) {
  std::string stat = std::string(reinterpret_cast<const char*>(readBytes("/proc/" + std::to_string(pid) + "/stat").data()),
                                 readBytes("/proc/" + std::to_string(pid) + "/stat").size());
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Stops a process and waits until it is stopped.
void stopProcess(pid_t pid) {
  ::kill(pid, SIGSTOP);
  for (int i = 0; i < 5000 && processState(pid) != 'T' && processState(pid) != 't'; ++i) ::usleep(200);
}

// A signal delivered to a stopped process, which then goes on: it takes
// the signal between two records, wherever the walk stood.
void signalStopped(pid_t pid, int signalNumber) {
  ::kill(pid, signalNumber);
  ::kill(pid, SIGCONT);
}

// A large sample BBS in dir/name; with BBS=dir/name/bbs drive C: is dir/name.
void makeLarge(const std::string& at) {
  std::vector<std::string> args = {at};
  args.insert(args.end(), kLargeSampleOptions.begin(), kLargeSampleOptions.end());
  ASSERT_EQ(runProgram(kSampleTool, args, {}).status, 0);
}

Env envFor(const std::string& root, bool dry = false) {
  return {{"BBS", root + "/bbs"}, {"BBS_CONSOLE", "cp437"}, {"BBS_DRY_RUN", dry ? "1" : "0"}, {"BBS_UNDO", "off"}};
}

struct Prog {
  const char* path;
  std::vector<std::string> args;
  bool quorel;
};
const Prog kQ = {kQuorel, {"*ALL*", "/U1", "/I"}, true};
const Prog kH = {kHalvorne, {"*ALL*"}, false};

// ---------------------------------------------------------------------------
// Exit statuses.

TEST(ExitStatus, EveryWayATableOfCases) {
  TempDir dir;
  ASSERT_EQ(runProgram(kSampleTool, {dir / "s"}, {}).status, 0);
  const std::string bbs = dir / "s/bbs";
  const Env console = {{"BBS_CONSOLE", "cp437"}};
  const Env sample = {{"BBS", bbs}, {"BBS_CONSOLE", "cp437"}};
  Env dry = sample;
  dry["BBS_DRY_RUN"] = "1";
  struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string out;  // the whole screen, when given
  };
  const Case cases[] = {
      {"--help", kQuorel, {"--help"}, console, 0, kClear + banner(true) + kQuorelSyntax + helpLines(true)},
      {"--help", kHalvorne, {"--help"}, console, 0, kClear + banner(false) + kHalvorneSyntax + helpLines(false)},
      {"--version", kQuorel, {"--version"}, console, 0, "Quorel 1.10\n"},
      {"--version", kHalvorne, {"--version"}, console, 0, "Halvorne 1.10\n"},
      {"syntax screen", kQuorel, {}, console, 1, kClear + banner(true) + kQuorelSyntax},
      {"syntax screen", kHalvorne, {}, console, 1, ""},
      {"argument error", kQuorel, {"/U0"}, console, 1, ""},
      {"argument error", kHalvorne, {"A", "B"}, console, 1, ""},
      {"unknown console", kQuorel, {"*ALL*"}, {{"BBS_CONSOLE", "vga"}}, 1, ""},
      {"fatal", kQuorel, {"*ALL*"}, {{"BBS", dir / "nowhere"}, {"BBS_CONSOLE", "cp437"}}, 1, ""},
      {"fatal", kHalvorne, {"NOSUCH"}, sample, 1, ""},
      {"fatal, dry run", kHalvorne, {"NOSUCH"}, dry, 1, ""},
      {"dry run with changes", kQuorel, {"*ALL*", "/U1"}, dry, 2, ""},
      {"dry run with changes", kHalvorne, {"*ALL*"}, dry, 2, ""},
      {"completed", kQuorel, {"*ALL*", "/U1"}, sample, 0, ""},
      {"completed", kHalvorne, {"*ALL*"}, sample, 0, ""},
      {"dry run, nothing to change", kQuorel, {"*ALL*", "/U1"}, dry, 0, ""},
      {"completed, nothing to change", kHalvorne, {"*ALL*"}, sample, 0, ""},
  };
  for (const Case& c : cases) {
    const Tree before = snapshot(dir.path());
    RunResult r = runProgram(c.program, c.args, c.env);
    const std::string where = std::string(c.what) + " " + (c.program == kQuorel ? "quorel" : "halvorne");
    EXPECT_EQ(r.signal, 0) << where;
    EXPECT_EQ(r.status, c.status) << where << "\n" << visible(r.out);
    if (!c.out.empty()) {
      EXPECT_EQ(visible(r.out), visible(c.out)) << where;
      EXPECT_EQ(r.err, "") << where;
    }
    if (c.status == 1 || c.env.count("BBS_DRY_RUN")) {
      EXPECT_TRUE(snapshot(dir.path()) == before) << where;
    }
  }
}

// Interrupted in the walk, the run is seen by a shell as killed by the
// signal (128 + n), after its line in the fatal style; every change is in
// the files and a second run completes the repair.
TEST(ExitStatus, KilledBySignalInAShell) {
  TempDir work;
  makeLarge(work / "original");
  const Tree original = snapshot(work / "original");
  Tree reference[2];
  for (int p = 0; p < 2; ++p) {
    const std::string root = work / ("reference" + std::to_string(p));
    writeSnapshot(root, original);
    ASSERT_EQ(runProgram(p ? kH.path : kQ.path, p ? kH.args : kQ.args, envFor(root)).status, 0);
    reference[p] = snapshot(root);
  }
  int trial = 0;
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    for (int p = 0; p < 2; ++p) {
      const Prog& prog = p ? kH : kQ;
      const std::string root = work / ("trial" + std::to_string(trial++));
      writeSnapshot(root, original);
      std::vector<std::string> args = {"-c", "\"$0\" \"$@\" & echo \"pid $!\" >&2; wait $!; echo \"status $?\" >&2"};
      const std::vector<std::string> command = programCommand(prog.path, prog.args);
      args.insert(args.end(), command.begin(), command.end());
      Child shell = spawn("/bin/sh", args, envFor(root));
      const std::string where = std::string(prog.quorel ? "quorel" : "halvorne") + " signal " + std::to_string(signalNumber);
      // Some reports on the console: changes are held in the files' windows.
      ASSERT_TRUE(pumpUntil(shell, "to account")) << where;
      const pid_t pid = static_cast<pid_t>(std::atol(shell.e.c_str() + shell.e.find("pid ") + 4));
      stopProcess(pid);
      signalStopped(pid, signalNumber);
      RunResult r = finish(shell);
      EXPECT_TRUE(contains(r.err, "status " + std::to_string(128 + signalNumber) + "\n")) << where << ": " << r.err;
      EXPECT_TRUE(endsWith(withoutNotWrittenLines(r.out), kInterrupted)) << where << "\n"
                                                 << visible(r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0));
      EXPECT_FALSE(contains(r.out, "run complete")) << where;
      EXPECT_TRUE(snapshot(root) != original) << where << ": interrupted before it changed anything";
      RunResult again = runProgram(prog.path, prog.args, envFor(root));
      EXPECT_EQ(again.status, 0) << where;
      EXPECT_TRUE(snapshot(root) == reference[p]) << where << ": the second run's result differs";
      removeTreeAt(root);
    }
  }
}

// A dry run interrupted says so, then gives its closing note; no file
// changes.
TEST(ExitStatus, DryRunInterrupted) {
  TempDir work;
  makeLarge(work / "s");
  const Tree before = snapshot(work.path());
  for (const Prog& prog : {kQ, kH}) {
    Child c = spawn(prog.path, prog.args, envFor(work / "s", true));
    ASSERT_TRUE(pumpUntil(c, "Processing"));
    stopProcess(c.pid);
    signalStopped(c.pid, SIGTERM);
    RunResult r = finish(c);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_TRUE(endsWith(withoutNotWrittenLines(r.out), fatal("Interrupted.") + kDryLine))
        << visible(r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0));
    EXPECT_TRUE(snapshot(work.path()) == before);
  }
}

// ---------------------------------------------------------------------------
// One repair at a time.

// The lock held by another (here: this process, on a descriptor of its
// own, of the folder that holds STATUS.DAT): the real run stops before
// changing anything, a dry run goes on.
TEST(RepairLock, HeldElsewhereStopsARealRunOnly) {
  TempDir dir;
  ASSERT_EQ(runProgram(kSampleTool, {dir / "s"}, {}).status, 0);
  const std::string root = dir / "s";
  const Tree before = snapshot(root);
  int fd = ::open((root + "/bbs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string message = fatal("Another repair is running on this BBS.");
  for (const Prog& prog : {kQ, kH}) {
    // BBS_FORCE skips the look for other holders (this process holds
    // STATUS.DAT open), never the lock.
    for (const char* force : {"0", "1"}) {
      Env env = envFor(root);
      env["BBS_FORCE"] = force;
      RunResult r = runProgram(prog.path, prog.args, env);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(visible(r.out), visible((prog.quorel ? quorelPreamble() : halvornePreamble()) + message));
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(snapshot(root) == before);
    }
    Env dryEnv = envFor(root, true);
    dryEnv["BBS_FORCE"] = "1";
    RunResult dry = runProgram(prog.path, prog.args, dryEnv);
    EXPECT_EQ(dry.status, 2);
    EXPECT_TRUE(snapshot(root) == before);
  }
  ::close(fd);  // the lock goes with it
  RunResult r = runProgram(kQ.path, kQ.args, envFor(root));
  EXPECT_EQ(r.status, 0);
}

// Two runs started together: exactly one repairs, the other stops with
// the message and changes nothing.
TEST(RepairLock, TwoRunsStartedTogether) {
  TempDir work;
  makeLarge(work / "original");
  const Tree original = snapshot(work / "original");
  for (int p = 0; p < 2; ++p) {
    const Prog& prog = p ? kH : kQ;
    const std::string ref = work / "reference";
    writeSnapshot(ref, original);
    ASSERT_EQ(runProgram(prog.path, prog.args, envFor(ref)).status, 0);
    const Tree reference = snapshot(ref);
    removeTreeAt(ref);
    for (int trial = 0; trial < 3; ++trial) {
      const std::string root = work / "race";
      writeSnapshot(root, original);
      Child a = spawn(prog.path, prog.args, envFor(root));
      Child b = spawn(prog.path, prog.args, envFor(root));
      RunResult ra = finish(a), rb = finish(b);
      const bool aLost = contains(ra.out, "Another repair is running on this BBS.");
      const bool bLost = contains(rb.out, "Another repair is running on this BBS.");
      EXPECT_NE(aLost, bLost) << (prog.quorel ? "quorel" : "halvorne") << " trial " << trial;
      const RunResult& winner = aLost ? rb : ra;
      const RunResult& loser = aLost ? ra : rb;
      EXPECT_EQ(winner.status, 0) << visible(winner.out.substr(winner.out.size() > 400 ? winner.out.size() - 400 : 0))
                                  << winner.err;
      EXPECT_EQ(loser.status, 1);
      EXPECT_TRUE(endsWith(loser.out, fatal("Another repair is running on this BBS.")));
      EXPECT_TRUE(snapshot(root) == reference);
      removeTreeAt(root);
    }
  }
}

// A run killed outright leaves no lock behind: the next run completes.
TEST(RepairLock, KilledRunLeavesNoLock) {
  TempDir work;
  makeLarge(work / "s");
  const std::string root = work / "s";
  Child c = spawn(kQ.path, kQ.args, envFor(root));
  ASSERT_TRUE(pumpUntil(c, "Processing"));
  ::kill(c.pid, SIGKILL);
  RunResult killed = finish(c);
  EXPECT_EQ(killed.signal, SIGKILL);
  RunResult again = runProgram(kQ.path, kQ.args, envFor(root));
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(contains(again.out, "run complete"));
}

// ---------------------------------------------------------------------------
// Files another process holds open.

// Starts `sleep` with the file open on descriptor 3, and waits until it
// runs.
pid_t holdOpen(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::execl("/bin/sh", "sh", "-c", "exec 3<\"$0\"; exec sleep 30", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
  const std::string fd3 = "/proc/" + std::to_string(pid) + "/fd/3";
  for (int i = 0; i < 5000; ++i) {
    Bytes name = readBytes(comm);
    if (std::string(name.begin(), name.end()) == "sleep\n" && fileExists(fd3)) break;
    ::usleep(1000);
  }
  return pid;
}

void release(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(FileHolders, AHeldDataFileStopsTheRun) {
  TempDir dir;
  ASSERT_EQ(runProgram(kSampleTool, {dir / "s"}, {}).status, 0);
  const std::string root = dir / "s";
  const std::string bbs = root + "/bbs";
  const Tree before = snapshot(root);
  struct Case {
    Prog prog;
    std::string file;       // under bbs/
    std::string builtPath;  // as the message names it
    std::string before;     // the screen before the message
  };
  const Case cases[] = {
      {kQ, "STATUS.DAT", bbs + "\\STATUS.DAT", quorelPreamble()},
      {kH, "STATUS.DAT", bbs + "\\STATUS.DAT", halvornePreamble()},
      {kQ, "data/USER.LST", "C:\\BBS\\DATA\\USER.LST", quorelPreamble()},
      {kQ, "data/UPLOADS.DAT", "C:\\BBS\\DATA\\UPLOADS.DAT", quorelPreamble()},
      // A data file of any area stops the run before its first heading.
      {kQ, "data/GENERAL.DIR", "C:\\BBS\\DATA\\GENERAL.DIR", quorelPreamble()},
      {kQ, "files/utils/UTILS.DIR", "C:\\BBS\\FILES\\UTILS\\UTILS.DIR", quorelPreamble()},
      {kH, "data/BOARDS.DAT", "C:\\BBS\\DATA\\BOARDS.DAT", halvornePreamble()},
      {kH, "msgs/EMAIL.BRD", "C:\\BBS\\MSGS\\EMAIL.BRD", halvornePreamble()},
  };
  for (const Case& c : cases) {
    const pid_t holder = holdOpen(bbs + "/" + c.file);
    const std::string message = fatal(c.builtPath + " is open in process " + std::to_string(holder) +
                                      " (sleep): stop the BBS first.");
    for (const bool dry : {false, true}) {
      for (const char* force : {"", "0", "no value"}) {
        Env env = envFor(root, dry);
        if (std::strcmp(force, "no value") != 0) env["BBS_FORCE"] = force;
        RunResult r = runProgram(c.prog.path, c.prog.args, env);
        const std::string where = c.file + (dry ? " dry" : "") + " BBS_FORCE=" + force;
        EXPECT_EQ(r.status, 1) << where;
        EXPECT_EQ(visible(r.out), visible(c.before + message + (dry ? kDryLine : ""))) << where;
        EXPECT_TRUE(snapshot(root) == before) << where;
      }
    }
    release(holder);
  }
  // Two holders: the lower process number is named.
  const pid_t first = holdOpen(bbs + "/data/UPLOADS.DAT");
  const pid_t second = holdOpen(bbs + "/data/UPLOADS.DAT");
  RunResult r = runProgram(kQuorel, kQ.args, envFor(root));
  EXPECT_TRUE(endsWith(withoutNotWrittenLines(r.out), fatal("C:\\BBS\\DATA\\UPLOADS.DAT is open in process " +
                                    std::to_string(std::min(first, second)) + " (sleep): stop the BBS first.")))
      << visible(r.out);
  // BBS_FORCE skips the look: the run completes beside the holders.
  Env forced = envFor(root);
  forced["BBS_FORCE"] = "1";
  RunResult f = runProgram(kQuorel, kQ.args, forced);
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(contains(f.out, "run complete"));
  release(first);
  release(second);
}

// A dry run of ours, paused in its walk with the files open, blocks
// neither a real run of the same program nor one of the other.
TEST(FileHolders, OurDryRunBesideARealRunDoesNotBlockIt) {
  TempDir work;
  makeLarge(work / "s");
  const std::string root = work / "s";
  for (const Prog& prog : {kQ, kH}) {
    Child dry = spawn(prog.path, prog.args, envFor(root, true));
    ASSERT_TRUE(pumpUntil(dry, "Processing"));
    stopProcess(dry.pid);
    for (const Prog& real : {kQ, kH}) {
      RunResult r = runProgram(real.path, real.args, envFor(root));
      EXPECT_EQ(r.status, 0) << visible(r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0));
    }
    ::kill(dry.pid, SIGCONT);
    RunResult d = finish(dry);
    EXPECT_EQ(d.signal, 0);
    EXPECT_TRUE(endsWith(d.out, kDryLine));
  }
}

}  // namespace
