// Crash and rerun: a large generated BBS, each program killed with SIGKILL
// at a random moment of its run, then run again to completion.  The result
// must equal, byte for byte, that of a run that was never interrupted (a
// torn record would not).  The last line reads "N passed, M failed".
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_support.h"

namespace {

void writeTree(const std::string& root, const Tree& tree) {
  for (const auto& kv : tree) writeBytes(root + "/" + kv.first, kv.second);
}

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Starts a program with its output thrown away.  Everything the child
// needs is built before the fork: the progress thread may hold a lock then.
pid_t start(const char* program, const std::vector<std::string>& args, const std::string& bbs) {
  std::string bbsVar = "BBS=" + bbs, console = "BBS_CONSOLE=cp437";
  std::vector<char*> envp = {&bbsVar[0], &console[0], nullptr};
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

}  // namespace

int main(int argc, char** argv) {
  unsigned trials = 100, seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--trials") trials = static_cast<unsigned>(std::atol(argv[i + 1]));
    else if (a == "--seed") seed = static_cast<unsigned>(std::atol(argv[i + 1]));
  }
  TempDir work;
  RunResult made = runProgram(kSampleTool,
                              {work / "original", "--users", "300", "--file-areas", "20", "--files", "40000",
                               "--message-areas", "10", "--messages", "15000", "--text", "1024", "--seed",
                               std::to_string(seed)},
                              {});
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
    writeTree(root, original);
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
  Progress progress(trials, "trials");
  for (unsigned t = 0; t < trials; ++t) {
    const int j = static_cast<int>(t % 2);
    std::string root = work / ("trial" + std::to_string(t));
    writeTree(root, original);
    double delay = std::uniform_real_distribution<double>(0, duration[j] * 1.1)(rng);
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
  std::printf("%u crash points (%u runs killed mid-way), each rerun compared byte for byte\n", trials, interrupted);
  std::printf("%u passed, %u failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
