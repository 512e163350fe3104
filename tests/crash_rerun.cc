// Crash and rerun: a large generated BBS, each program killed with SIGKILL
// at a random moment of its run, then run again to completion.  The result
// must equal, byte for byte, that of a run that was never interrupted (a
// torn record would not).  The last line reads "N passed, M failed".
//
// With --signals the runs are interrupted instead, by SIGINT, SIGTERM or
// SIGHUP in turn, their console a pipe or a pseudo-terminal read as the
// run goes.  Each run must die of that signal with the interruption line
// as its last bytes (or complete before the signal took effect), every
// change its console reported must be in the file, every other byte must
// be as it was or as the uninterrupted run leaves it, and the rerun must
// give the uninterrupted run's bytes.
//
// With --undo the runs write an undo journal (BBS_UNDO), and every trial
// ends with bbs-undo: each program killed with SIGKILL at a random moment
// of its run, or bbs-undo itself killed at a random moment of the undo of
// a whole run's journal and then run again.  The tree must then equal,
// byte for byte, the BBS as it was before any run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/header_chain.h"
#include "tests/test_support.h"

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Starts a program with its output thrown away.  Everything the child
// needs is built before the fork: the progress thread may hold a lock then.
// undo, when not empty, is the run's BBS_UNDO.
pid_t start(const char* program, const std::vector<std::string>& args, const std::string& bbs,
            const std::string& undo = "") {
  std::string bbsVar = "BBS=" + bbs, console = "BBS_CONSOLE=cp437";
  std::string undoVar = "BBS_UNDO=" + (undo.empty() ? std::string("off") : undo);
  std::vector<char*> envp = {&bbsVar[0], &console[0], &undoVar[0], nullptr};
  std::vector<std::string> words = programCommand(program, args);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

struct Job {
  const char* program;
  std::vector<std::string> args;
};

const char kInterrupted[] =
    "\n  \x1b[0;1;5;31mInterrupted: every change shown is in the files; run again to finish.\x1b[0m\n";

// Starts a program whose console is a pipe or, with pty, a pseudo-terminal
// in raw mode (bytes pass unchanged); *console is the end to read.
pid_t startWithConsole(const char* program, const std::vector<std::string>& args, const std::string& bbs, bool pty,
                       int* console) {
  int readEnd = -1, writeEnd = -1;
  if (pty) {
    if (::openpty(&readEnd, &writeEnd, nullptr, nullptr, nullptr) != 0) return -1;
    struct termios raw;
    ::tcgetattr(writeEnd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(writeEnd, TCSANOW, &raw);
  } else {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    readEnd = fds[0];
    writeEnd = fds[1];
  }
  std::string bbsVar = "BBS=" + bbs, mode = "BBS_CONSOLE=cp437", undo = "BBS_UNDO=off";
  std::vector<char*> envp = {&bbsVar[0], &mode[0], &undo[0], nullptr};
  std::vector<std::string> words = programCommand(program, args);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(writeEnd, 1);
    ::dup2(devnull, 2);
    ::close(readEnd);
    ::close(writeEnd);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(writeEnd);
  *console = readEnd;
  return pid;
}

// Reads the console until the deadline (seconds on the steady clock), or
// to its end when deadline is 0.  False at the end.
bool readConsole(int fd, std::string* out, double deadline) {
  char buf[65536];
  for (;;) {
    int wait = 1000;
    if (deadline > 0) {
      double left = deadline - now();
      if (left <= 0) return true;
      wait = static_cast<int>(left * 1000) + 1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out->append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) return false;  // a pseudo-terminal ends with EIO
  }
}

std::string between(const std::string& line, const std::string& before, const std::string& after) {
  size_t a = line.find(before);
  if (a == std::string::npos) return std::string();
  a += before.size();
  size_t b = line.find(after, a);
  return b == std::string::npos ? std::string() : line.substr(a, b - a);
}

// Every change the console reported, looked up in the files: the listing
// record of the file label, the message header of the message number.
// Returns what is missing, or nothing.
std::string reportedButNotInFile(const std::string& out, bool quorel, const std::string& root, const Tree& original) {
  std::string file, label;
  Bytes bytes;
  std::vector<size_t> chain;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) break;  // a line not ended never reached the console whole
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.find("Processing \x1b[1m") != std::string::npos) {
      // "File Area 3 #3" is AREA3.DIR, "Message Base 3" is BASE3.BRD.
      const std::string n = quorel ? between(line, "File Area ", " ") : between(line, "Message Base ", " ");
      file = quorel ? "bbs/data/AREA" + n + ".DIR" : "bbs/msgs/BASE" + n + ".BRD";
      bytes = readBytes(root + "/" + file);
      if (!quorel && original.count(file)) chain = headerChain(original.at(file));
      continue;
    }
    if (quorel) {
      const std::string l = between(line, "\x1b[1;30m(\x1b[0m", "\x1b[1;30m)");
      if (!l.empty()) label = l;
    }
    long number = -1;
    std::string name;
    const std::string toAccount = "to account \x1b[37m#";
    const size_t to = line.find(toAccount);
    const size_t assigning = line.find("Assigning file to \x1b[0;34m\"\x1b[1;37m");
    if (to != std::string::npos) {
      number = std::atol(line.c_str() + to + toAccount.size());
      name = between(line, "Reassigned user \x1b[0;34m\"\x1b[1;37m", "\x1b[0;34m\"");
      name = name.substr(0, name.rfind(" #"));
    } else if (assigning != std::string::npos) {
      const std::string assigned = between(line, "Assigning file to \x1b[0;34m\"\x1b[1;37m", "\x1b[0;34m\"");
      number = std::atol(assigned.c_str() + assigned.rfind('#') + 1);
    } else {
      continue;
    }
    if (quorel) {
      // FILEk.ZIP is record k + 1.
      const size_t record = static_cast<size_t>(std::atol(label.c_str() + 4)) + 1;
      const size_t at = record * 146 + 81;
      if (at + 2 > bytes.size() || (bytes[at] | (bytes[at + 1] << 8)) != number)
        return file + " " + label + " is not #" + std::to_string(number);
    } else {
      const long message = std::atol(between(line, "Message #\x1b[1m", "\x1b[30m").c_str());
      const size_t index = static_cast<size_t>(message - 2);  // the first header is reported as #2
      if (message < 2 || index >= chain.size()) return file + ": no message #" + std::to_string(message);
      const size_t pos = chain[index];
      bool found = false;
      for (size_t party : {pos + 8, pos + 130}) {
        const std::string stored(reinterpret_cast<const char*>(&bytes[party + 86]), bytes[party + 85]);
        if (stored == name && (bytes[party + 1] | (bytes[party + 2] << 8)) == number) found = true;
      }
      if (!found) return file + " message #" + std::to_string(message) + ": " + name + " is not #" + std::to_string(number);
    }
  }
  return std::string();
}

// Every file as it was or as the uninterrupted run leaves it, byte by byte.
std::string neitherOldNorRepaired(const Tree& after, const Tree& original, const Tree& reference) {
  if (after.size() != original.size()) return "files came or went";
  for (const auto& kv : after) {
    const Bytes& o = original.at(kv.first);
    const Bytes& r = reference.at(kv.first);
    if (kv.second.size() != o.size()) return kv.first + " changed its length";
    for (size_t i = 0; i < o.size(); ++i)
      if (kv.second[i] != o[i] && kv.second[i] != r[i]) return kv.first + " byte " + std::to_string(i);
  }
  return std::string();
}

// One interrupted run and its rerun; returns what went wrong, or nothing.
std::string signalTrial(const Job& job, bool quorel, const std::string& root, double delay, int signalNumber, bool pty,
                        const Tree& original, const Tree& reference, bool* interrupted) {
  int console = -1;
  pid_t pid = startWithConsole(job.program, job.args, root + "/bbs", pty, &console);
  if (pid < 0) return "could not start";
  std::string out;
  const double started = now();
  bool open = readConsole(console, &out, started + delay);
  ::kill(pid, signalNumber);
  while (open && now() - started < 60) open = readConsole(console, &out, 0);
  ::close(console);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const Tree after = snapshot(root);
  *interrupted = WIFSIGNALED(status);
  const bool ended = out.size() >= sizeof kInterrupted - 1 &&
                     out.compare(out.size() - (sizeof kInterrupted - 1), std::string::npos, kInterrupted) == 0;
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) != signalNumber) return "killed by signal " + std::to_string(WTERMSIG(status));
    if (!out.empty() && !ended) return "the console's last bytes are not the interruption line";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (after != reference) {
    return "completed, but not to the uninterrupted run's bytes";
  }
  std::string problem = reportedButNotInFile(out, quorel, root, original);
  if (!problem.empty()) return "a reported change is not in the file: " + problem;
  problem = neitherOldNorRepaired(after, original, reference);
  if (!problem.empty()) return "neither as it was nor repaired: " + problem;
  RunResult again = runProgram(job.program, job.args, {{"BBS", root + "/bbs"}, {"BBS_CONSOLE", "cp437"}});
  if (again.status != 0 || snapshot(root) != reference) return "the rerun's result differs";
  return std::string();
}

// Kills a started process after delay seconds; true when the signal
// ended it (it had not finished by then).
bool killAfter(pid_t pid, double delay) {
  std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

// The undo of journal, run to its end: returns what went wrong, or nothing.
std::string undoToOriginal(const std::string& journal, const std::string& root, const Tree& original) {
  if (!fileExists(journal)) {
    // Killed before the journal was made: nothing may have changed.
    return snapshot(root) == original ? std::string() : "no journal, and the tree changed";
  }
  RunResult undo = runProgram(BBS_UNDO_PATH, {journal}, {});
  if (undo.status != 0) return "bbs-undo ended with status " + std::to_string(undo.status) + ": " + undo.out;
  if (snapshot(root) != original) return "the undone tree differs from the original";
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned trials = 100, seed = 1;
  bool signals = false, undo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--signals") signals = true;
    else if (a == "--undo") undo = true;
    else if (a == "--trials" && i + 1 < argc) trials = static_cast<unsigned>(std::atol(argv[++i]));
    else if (a == "--seed" && i + 1 < argc) seed = static_cast<unsigned>(std::atol(argv[++i]));
  }
  TempDir work;
  std::vector<std::string> sampleArgs = {work / "original"};
  sampleArgs.insert(sampleArgs.end(), kLargeSampleOptions.begin(), kLargeSampleOptions.end());
  sampleArgs.insert(sampleArgs.end(), {"--seed", std::to_string(seed)});
  RunResult made = runProgram(kSampleTool, sampleArgs, {});
  if (made.status != 0) {
    std::printf("could not write the BBS\n0 passed, 1 failed\n");
    return 1;
  }
  const Tree original = snapshot(work / "original");
  const Job jobs[2] = {{kQuorel, {"*ALL*", "/U1", "/I"}}, {kHalvorne, {"*ALL*"}}};
  Tree reference[2];
  double duration[2];
  for (int j = 0; j < 2; ++j) {
    std::string root = work / ("reference" + std::to_string(j));
    writeSnapshot(root, original);
    double t0 = now();
    RunResult r = runProgram(jobs[j].program, jobs[j].args, {{"BBS", root + "/bbs"}, {"BBS_CONSOLE", "cp437"}});
    duration[j] = now() - t0;
    if (r.status != 0) {
      std::printf("the uninterrupted run failed\n0 passed, 1 failed\n");
      return 1;
    }
    reference[j] = snapshot(root);
    removeTreeAt(root);
  }

  std::mt19937 rng(seed);
  unsigned passed = 0, failed = 0, interrupted = 0;
  if (undo) {
    // Each program's whole run with a journal, its tree kept as the run
    // left it for the undos to be killed on; the undo's time measured.
    Tree afterRun[2];
    std::string undoRoot[2], undoJournal[2];
    double runTime[2], undoTime[2];
    for (int j = 0; j < 2; ++j) {
      undoRoot[j] = work / ("undone" + std::to_string(j));
      undoJournal[j] = work / ("undone" + std::to_string(j) + ".undo");
      writeSnapshot(undoRoot[j], original);
      double t0 = now();
      RunResult r = runProgram(jobs[j].program, jobs[j].args,
                               {{"BBS", undoRoot[j] + "/bbs"}, {"BBS_CONSOLE", "cp437"}, {"BBS_UNDO", undoJournal[j]}});
      runTime[j] = now() - t0;
      afterRun[j] = snapshot(undoRoot[j]);
      if (r.status != 0 || afterRun[j] != reference[j]) {
        std::printf("the uninterrupted run with a journal failed\n0 passed, 1 failed\n");
        return 1;
      }
      t0 = now();
      std::string problem = undoToOriginal(undoJournal[j], undoRoot[j], original);
      undoTime[j] = now() - t0;
      if (!problem.empty()) {
        std::printf("the undo of the uninterrupted run failed: %s\n0 passed, 1 failed\n", problem.c_str());
        return 1;
      }
    }
    unsigned undosKilled = 0, undosMidway = 0;
    Progress progress(trials, "trials");
    for (unsigned t = 0; t < trials; ++t) {
      const int j = static_cast<int>(t % 2);
      const bool killUndo = (t / 2) % 2 == 1;
      std::string root, journal, problem;
      double delay;
      if (killUndo) {
        root = undoRoot[j];
        journal = undoJournal[j];
        writeSnapshot(root, afterRun[j]);
        delay = std::uniform_real_distribution<double>(0, undoTime[j] * 1.1)(rng);
        ++undosKilled;
        if (killAfter(start(BBS_UNDO_PATH, {journal}, root + "/bbs"), delay)) ++undosMidway;
        problem = undoToOriginal(journal, root, original);
      } else {
        root = work / ("trial" + std::to_string(t));
        journal = root + ".undo";
        writeSnapshot(root, original);
        delay = std::uniform_real_distribution<double>(0, runTime[j] * 1.1)(rng);
        if (killAfter(start(jobs[j].program, jobs[j].args, root + "/bbs", journal), delay)) ++interrupted;
        problem = undoToOriginal(journal, root, original);
      }
      if (problem.empty()) {
        ++passed;
        if (!killUndo) {
          removeTreeAt(root);
          removeTreeAt(journal);
        }
      } else {
        ++failed;
        std::printf("FAIL trial %u of seed %u (%s killed after %.4f s): %s\n", t, seed,
                    killUndo ? (j == 0 ? "bbs-undo of quorel's journal" : "bbs-undo of halvorne's journal")
                             : (j == 0 ? "quorel" : "halvorne"),
                    delay, problem.c_str());
        if (killUndo) break;  // the kept tree is no longer the run's
      }
      progress.caseDone();
    }
    progress.finish();
    std::printf("%u runs with a journal killed (%u mid-way) and %u undos killed (%u mid-way), each tree undone "
                "and compared byte for byte with the original\n",
                trials - undosKilled, interrupted, undosKilled, undosMidway);
    std::printf("%u passed, %u failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
  }
  Progress progress(trials, "trials");
  for (unsigned t = 0; t < trials; ++t) {
    const int j = static_cast<int>(t % 2);
    std::string root = work / ("trial" + std::to_string(t));
    writeSnapshot(root, original);
    double delay = std::uniform_real_distribution<double>(0, duration[j] * 1.1)(rng);
    if (signals) {
      const int signalNumbers[3] = {SIGINT, SIGTERM, SIGHUP};
      const int signalNumber = signalNumbers[(t / 2) % 3];
      const bool pty = (t / 6) % 2 == 1;
      bool wasInterrupted = false;
      std::string problem = signalTrial(jobs[j], j == 0, root, delay, signalNumber, pty, original, reference[j],
                                        &wasInterrupted);
      if (wasInterrupted) ++interrupted;
      if (problem.empty()) {
        ++passed;
        removeTreeAt(root);
      } else {
        ++failed;
        std::printf("FAIL trial %u of seed %u (%s, signal %d after %.4f s, console on a %s): %s\n", t, seed,
                    j == 0 ? "quorel" : "halvorne", signalNumber, delay, pty ? "pseudo-terminal" : "pipe",
                    problem.c_str());
      }
      progress.caseDone();
      continue;
    }
    pid_t pid = start(jobs[j].program, jobs[j].args, root + "/bbs");
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) ++interrupted;
    RunResult again = runProgram(jobs[j].program, jobs[j].args, {{"BBS", root + "/bbs"}, {"BBS_CONSOLE", "cp437"}});
    if (again.status == 0 && snapshot(root) == reference[j]) {
      ++passed;
      removeTreeAt(root);
    } else {
      ++failed;
      std::printf("FAIL trial %u of seed %u (%s killed after %.4f s): the rerun's result differs\n", t, seed,
                  j == 0 ? "quorel" : "halvorne", delay);
    }
    progress.caseDone();
  }
  progress.finish();
  if (signals)
    std::printf("%u interruptions by SIGINT, SIGTERM and SIGHUP on a pipe and a pseudo-terminal (%u runs "
                "interrupted mid-way), each report looked up and each rerun compared byte for byte\n",
                trials, interrupted);
  else
    std::printf("%u crash points (%u runs killed mid-way), each rerun compared byte for byte\n", trials, interrupted);
  std::printf("%u passed, %u failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
