// A built program run in the background: started with its output on
// pipes, read as it comes, paused and resumed, and waited for.
#ifndef TESTS_CHILD_PROCESS_H
#define TESTS_CHILD_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/test_support.h"

struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string o, e;  // standard output and standard error read so far
};

// Starts a built program (behind the emulator, when cross-built) with only
// the given environment, plus PATH and the sanitizers' options.
inline Child spawnChild(const std::string& program, const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> envStrings = {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) envStrings.push_back(std::string(keep) + "=" + v);
  if (!env.count("BBS_UNDO")) envStrings.push_back("BBS_UNDO=off");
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

// Reads what the child writes for up to ms milliseconds, or until standard
// output holds needle (never, when needle is empty).  True when it does.
inline bool pumpUntil(Child& c, const std::string& needle, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  for (;;) {
    if (!needle.empty() && c.o.find(needle) != std::string::npos) return true;
    if (c.out < 0 && c.err < 0) return false;
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    struct pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    if (::poll(fds, 2, left) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int& fd = i == 0 ? c.out : c.err;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? c.o : c.e).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fd);
        fd = -1;
      }
    }
  }
}

// Reads everything the child writes until both pipes close, then waits
// for it: its status, or the signal that ended it.
inline RunResult finishChild(Child& c, int timeoutSeconds = 60) {
  pumpUntil(c, "", timeoutSeconds * 1000);
  if (c.out >= 0 || c.err >= 0) ::kill(c.pid, SIGKILL);  // hung: the result says so
  for (int* fd : {&c.out, &c.err})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  c.pid = -1;
  RunResult r;
  r.out = c.o;
  r.err = c.e;
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

// Kills and waits for a child the test did not finish (it ended early),
// paused or not.
struct ChildReaper {
  Child& c;
  ~ChildReaper() {
    if (c.pid <= 0) return;
    ::kill(c.pid, SIGKILL);
    finishChild(c);
  }
};

// The state letter of a process in /proc/N/stat ('?' when gone).
inline char processState(pid_t pid) {
  const Bytes b = readBytes("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(b.begin(), b.end());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Stops a process and waits (up to a second) until it is stopped.
inline void stopProcess(pid_t pid) {
  ::kill(pid, SIGSTOP);
  for (int i = 0; i < 5000 && processState(pid) != 'T' && processState(pid) != 't'; ++i) ::usleep(200);
}

#endif  // TESTS_CHILD_PROCESS_H
