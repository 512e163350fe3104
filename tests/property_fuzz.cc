// End-to-end property fuzzer: mutated copies of the sample BBS, the built
// programs run on them as a sysop would, and the invariants of every run
// checked.  Each case has its own seed, printed when it fails, so that
//   property_fuzz --replay SEED
// runs that case again.  The last line reads "N passed, M failed".
//
// Invariants: no signal and no sanitizer report; the run ends within the
// time bound with status 0 or 1; no file changes its length; only listing
// record bytes 81 to 119 and the anonymous and user number bytes of message
// headers change; the only new files are empty listing or message files;
// the console stream holds no control sequence that came from the data;
// and a second run on the result changes nothing.  Every third case is
// run dry first: the dry run changes no byte and creates no file, ends
// with its note, and its status tells what the real run then does (2: it
// completes and changes something; 0: it completes and changes nothing;
// 1: it ends with a fatal message or an argument error).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/repair_checks.h"
#include "tests/test_support.h"

namespace {

using Rng = std::mt19937;

// Returns an index below n, or 0 without drawing a number when n is 0, so a caller that indexes an
// empty list must check first. The mt19937 sequence is fixed by the C++ standard, and plain modulo
// keeps the picks of a seed the same with every standard library.
size_t pick(Rng& rng, size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); }

// Files of the tree by kind.
std::vector<std::string> filesEndingIn(const Tree& t, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& kv : t)
    if (kv.first.size() >= suffix.size() && kv.first.compare(kv.first.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(kv.first);
  return out;
}

// A name field to damage: file, offset of its length byte.
bool nameField(Rng& rng, const Tree& t, bool userList, std::string* file, size_t* offset) {
  auto size = [&t](const std::string& f) { return t.count(f) ? t.at(f).size() : 0; };
  switch (pick(rng, userList ? 5 : 4)) {
    case 0: {
      *file = "bbs/data/UPLOADS.DAT";
      // Offsets of three length bytes in a 237-byte record. With 500 bytes there are two whole
      // records, so the result is at most 237 + 54 = 291.
      const size_t fields[] = {0, 41, 54};
      *offset = 237 * pick(rng, size(*file) / 237) + fields[pick(rng, 3)];
      break;
    }
    case 1: {
      auto dirs = filesEndingIn(t, ".DIR");
      if (dirs.empty()) return false;
      *file = dirs[pick(rng, dirs.size())];
      // Record 0 is the listing's header and is left out, so a second record is needed. With 438
      // bytes there are 3 records, and the pick gives record 1 or 2 and an offset of 146, 229, 292
      // or 375.
      size_t records = t.at(*file).size() / 146;
      if (records < 2) return false;
      *offset = 146 * (1 + pick(rng, records - 1)) + (pick(rng, 2) ? 83 : 0);
      break;
    }
    case 2: {
      *file = "bbs/data/BOARDS.DAT";
      *offset = 223 * pick(rng, size(*file) / 223) + (pick(rng, 2) ? 41 : 0);
      break;
    }
    case 3: {
      auto bases = filesEndingIn(t, ".BRD");
      if (bases.empty()) return false;
      *file = bases[pick(rng, bases.size())];
      auto chain = headerChain(t.at(*file));
      if (chain.empty()) return false;
      *offset = chain[pick(rng, chain.size())] + (pick(rng, 2) ? 93 : 215);
      break;
    }
    default:
      *file = "bbs/data/USER.LST";
      if (size(*file) < 2 * 2089) return false;
      *offset = 2089 * (1 + pick(rng, size(*file) / 2089 - 1));
      break;
  }
  // Turns down a missing file and an offset past the end. Only the length byte is sure to lie
  // inside the file: the text after it may run past the end, so a caller that writes there must
  // check the size itself.
  return t.count(*file) && *offset < t.at(*file).size();
}

// A test built from one seed. A path in directoriesInstead has been erased from tree, so nothing
// is written both as a file and as a directory.
struct Case {
  Tree tree;
  std::vector<std::string> directoriesInstead;  // files replaced by directories
  std::vector<std::string> mutations;
  bool quorel = true;
  std::vector<std::string> args;
  Env env;
};

// Builds the case from the sample and the seed alone, with every choice drawn from one generator.
// The order and number of draws are therefore part of what a seed means: a draw added, removed or
// moved gives old seeds other cases.
Case makeCase(const Tree& sample, unsigned seed) {
  Rng rng(seed);
  Case c;
  c.tree = sample;
  // One to four mutations, each made on the result of those before. A mutation that finds nothing
  // to work on breaks out without an entry, so the list can be shorter than count.
  int count = 1 + static_cast<int>(pick(rng, 4));
  for (int m = 0; m < count; ++m) {
    std::vector<std::string> names;
    for (const auto& kv : c.tree) names.push_back(kv.first);
    if (names.empty()) break;
    const std::string any = names[pick(rng, names.size())];
    Bytes& f = c.tree[any];
    switch (pick(rng, 11)) {
      case 0:
        f.resize(pick(rng, f.size() + 1));
        c.mutations.push_back("truncate " + any);
        break;
      case 1: {
        if (f.empty()) break;
        for (size_t n = 1 + pick(rng, 8); n > 0; --n) {
          size_t at = pick(rng, f.size());
          // 2100 % 2089 is 11 and is skipped; 2129 % 2089 is 40 and is flipped. A skipped byte is
          // not replaced by another.
          if (any == "bbs/data/USER.LST" && at % 2089 < 40) continue;  // names stay distinct
          f[at] ^= static_cast<uint8_t>(1 + pick(rng, 255));
        }
        c.mutations.push_back("flip bytes in " + any);
        break;
      }
      case 2: {
        auto dirs = filesEndingIn(c.tree, ".DIR");
        if (dirs.empty()) break;
        Bytes& d = c.tree[dirs[pick(rng, dirs.size())]];
        if (d.size() < 81) break;
        // Boundary values of a 16-bit count: read as signed, 0xFFFF is -1 and 0x8000 is -32768.
        // The value is stored low byte first, so 0x7FFF becomes FF 7F at offsets 79 and 80.
        const unsigned counts[] = {0, 0xFFFF, 0x8000, 0x7FFF, static_cast<unsigned>(rng() & 0xFFFF)};
        unsigned v = counts[pick(rng, 5)];
        d[79] = static_cast<uint8_t>(v);
        d[80] = static_cast<uint8_t>(v >> 8);
        c.mutations.push_back("file count " + std::to_string(v));
        break;
      }
      case 3: {
        std::string file;
        size_t off;
        if (!nameField(rng, c.tree, false, &file, &off)) break;
        c.tree[file][off] = pick(rng, 2) ? 255 : static_cast<uint8_t>(rng());
        c.mutations.push_back("length byte past its field in " + file);
        break;
      }
      case 4: {
        auto bases = filesEndingIn(c.tree, ".BRD");
        if (bases.empty()) break;
        Bytes& b = c.tree[bases[pick(rng, bases.size())]];
        auto chain = headerChain(b);
        if (chain.empty()) break;
        size_t h = chain[pick(rng, chain.size())];
        // Both picks are drawn whichever entry is then chosen. A braced list is evaluated from
        // left to right, so the draws keep their order on every compiler.
        const unsigned lengths[] = {0, 0xFFFF, static_cast<unsigned>(pick(rng, 2000)), static_cast<unsigned>(pick(rng, 8))};
        unsigned v = lengths[pick(rng, 4)];
        b[h + 4] = static_cast<uint8_t>(v);
        b[h + 5] = static_cast<uint8_t>(v >> 8);
        c.mutations.push_back("textLength " + std::to_string(v));
        break;
      }
      case 5:
        c.tree.erase(any);
        c.mutations.push_back("delete " + any);
        break;
      case 6:
        c.tree.erase(any);
        c.directoriesInstead.push_back(any);
        c.mutations.push_back("directory in place of " + any);
        break;
      case 7: {
        std::string file;
        size_t off;
        if (!nameField(rng, c.tree, false, &file, &off)) break;
        c.tree[file][off] = 0;
        c.mutations.push_back("empty name in " + file);
        break;
      }
      case 8: {
        std::string file;
        size_t off;
        if (!nameField(rng, c.tree, true, &file, &off)) break;
        Bytes& b = c.tree[file];
        unsigned length = b[off];
        const char* evil[] = {"\x1b[2J", "\x1b[H", "\x07", "\r\n", "\x1b]0;x\x07", "\x08\x08"};
        const char* e = evil[pick(rng, 6)];
        // Writes over the name in place and leaves its length alone. With a length of 3 the four
        // bytes of ESC [2J are cut to ESC [2, and an empty name stays as it was.
        for (size_t i = 0; e[i] && i < length && off + 1 + i < b.size(); ++i) b[off + 1 + i] = static_cast<uint8_t>(e[i]);
        c.mutations.push_back("control bytes in a name in " + file);
        break;
      }
      case 9: {
        size_t n = 1 + pick(rng, 400);
        for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(rng()));
        c.mutations.push_back("garbage after " + any);
        break;
      }
      default:
        // erase returns the next iterator, which keeps the loop valid while it removes entries.
        // Afterwards writeCase has no file to write under bbs/msgs/.
        for (auto it = c.tree.begin(); it != c.tree.end();)
          it = it->first.compare(0, 9, "bbs/msgs/") == 0 ? c.tree.erase(it) : std::next(it);
        c.mutations.push_back("no message directory");
        break;
    }
  }
  c.quorel = pick(rng, 2) == 0;
  const char* tags[] = {"GENERAL", "sysop", "Utils", "NEWUP", "EMAIL", "news", "", "\x1b[31mX\x1b[0m", "NoSuchArea"};
  c.args.push_back(pick(rng, 2) ? "*ALL*" : tags[pick(rng, 9)]);
  if (c.quorel) {
    if (pick(rng, 2)) c.args.push_back("/I");
    // Gives /U0 to /U8: 0 is refused as an argument, and a number above the user count ends in a
    // fatal message, so error exits are tried as well.
    if (pick(rng, 2)) c.args.push_back("/U" + std::to_string(pick(rng, 9)));
  }
  const char* modes[] = {"cp437", "ansi", "text", "auto"};
  c.env["BBS_CONSOLE"] = modes[pick(rng, 4)];
  if (pick(rng, 3) == 0) c.env["NO_COLOR"] = "1";
  return c;
}

// Writes the files, then the directories that replace some of them. bbs/data is made last so that
// it exists even when no file in it survived the mutations.
void writeCase(const std::string& root, const Case& c) {
  for (const auto& kv : c.tree) writeBytes(root + "/" + kv.first, kv.second);
  for (const auto& d : c.directoriesInstead) makeDirs(root + "/" + d);
  makeDirs(root + "/bbs/data");
}

// The console stream carries only the system's own sequences.
std::string consoleProblem(const std::string& out, const std::string& mode) {
  // auto is held to the same rule as text: newline is the one control byte allowed, and a carriage
  // return is already a problem.
  if (mode == "text" || mode == "auto") {
    for (unsigned char ch : out)
      if ((ch < 0x20 && ch != '\n') || ch == 0x7F) return "a control byte in text mode";
    return "";
  }
  if (mode != "ansi") return "";
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(out[i]);
    if (ch == '\n' || ch == '\r') continue;
    if (ch == 0x1B) {
      if (i + 1 >= out.size() || out[i + 1] != '[') return "an escape that is not a sequence";
      size_t j = i + 2;
      while (j < out.size() && (std::isdigit(static_cast<unsigned char>(out[j])) || out[j] == ';')) ++j;
      if (j >= out.size() || !std::strchr("ACHJm", out[j])) return "an unknown sequence";
      // For ESC [31m, i is at ESC and j stops at m; moving i there lets the loop go on with the
      // byte after the sequence.
      i = j;
      continue;
    }
    if (ch < 0x20 || ch == 0x7F) return "a control byte in ansi mode";
  }
  return "";
}

// Writes the case under a directory named after its seed, runs it, and returns an empty string
// when the invariants held, or else the first problem with the arguments and mutations behind it.
// Two calls at the same time need different seeds or work directories, or they would share a tree.
std::string runCase(const Tree& sample, unsigned seed, const std::string& workDir) {
  Case c = makeCase(sample, seed);
  const std::string root = workDir + "/case" + std::to_string(seed);
  makeDirs(root);
  writeCase(root, c);
  Env env = c.env;
  env["BBS"] = root + "/bbs";
  // The cases run side by side in threads of this process, and a child
  // forked for one case holds the files another thread has open until it
  // starts its program: that would be another holder of the data files.
  env["BBS_FORCE"] = "1";
  const char* program = c.quorel ? kQuorel : kHalvorne;
  std::string problem;
  const Tree before = snapshot(root);
  auto sanitizerReport = [](const std::string& out) {
    return out.find("AddressSanitizer") != std::string::npos || out.find("runtime error:") != std::string::npos ||
           out.find("LeakSanitizer") != std::string::npos;
  };
  const bool dryFirst = seed % 3 == 0;
  RunResult dry;
  if (dryFirst) {
    Env dryEnv = env;
    dryEnv["BBS_DRY_RUN"] = "1";
    dry = runProgram(program, c.args, dryEnv, root, 60);
    const std::string note = "Dry run: no file was changed.\n";
    if (dry.signal != 0) problem = "the dry run was killed by signal " + std::to_string(dry.signal);
    else if (sanitizerReport(dry.out)) problem = "sanitizer report in the dry run";
    else if (dry.status < 0 || dry.status > 2) problem = "dry run exit status " + std::to_string(dry.status);
    else if (snapshot(root) != before) problem = "the dry run changed the tree";
    else if (dry.status != 1 && (dry.out.size() < note.size() || dry.out.compare(dry.out.size() - note.size(), note.size(), note) != 0))
      problem = "the dry run does not end with its note";
  }
  // Runs even after a failed dry run; the chain below then keeps the dry run's problem and looks
  // no further.
  RunResult first = runProgram(program, c.args, env, root, 60);
  const Tree after = snapshot(root);
  // The first problem found wins. The later branches with empty bodies assign problem in their
  // conditions: an empty answer lets the chain go on, and any other stops it with the message set.
  if (!problem.empty()) {
  } else if (first.signal != 0) problem = "killed by signal " + std::to_string(first.signal) + " (or the time bound)";
  else if (sanitizerReport(first.out)) problem = "sanitizer report";
  else if (first.status != 0 && first.status != 1) problem = "exit status " + std::to_string(first.status);
  else if (!(problem = illegalChanges(before, after)).empty()) {
  } else if (!(problem = consoleProblem(first.out, c.env["BBS_CONSOLE"])).empty()) {
  } else if (dryFirst && dry.status != (first.status == 1 ? 1 : after != before ? 2 : 0)) {
    // A real run that ended with 1 asks for 1 from the dry run even if it changed files before
    // stopping; whether the tree changed matters only for status 0.
    problem = "the dry run's status " + std::to_string(dry.status) + " does not match the real run (status " +
              std::to_string(first.status) + (after != before ? ", files changed" : ", nothing changed") +
              "; the dry run ends: " + visible(dry.out.substr(dry.out.size() > 160 ? dry.out.size() - 160 : 0)) +
              "; the real run ends: " + visible(first.out.substr(first.out.size() > 120 ? first.out.size() - 120 : 0)) + ")";
  } else {
    // Reached only when the first run held. The second run's status isn't looked at, only whether
    // it crashed or changed the tree.
    RunResult second = runProgram(program, c.args, env, root, 60);
    if (second.signal != 0 || sanitizerReport(second.out)) problem = "the second run crashed";
    else if (snapshot(root) != after) {
      // The first run's ending tells why it left work behind.
      std::string tail = first.out.substr(first.out.size() > 160 ? first.out.size() - 160 : 0);
      problem = "the second run changed the tree (the first ended with status " + std::to_string(first.status) +
                ": " + visible(tail) + ")";
    }
  }
  if (!problem.empty()) {
    std::string what = problem + "; " + (c.quorel ? "quorel" : "halvorne");
    for (const auto& a : c.args) what += " '" + visible(a) + "'";
    what += " mode " + c.env["BBS_CONSOLE"] + "; mutations:";
    for (const auto& m : c.mutations) what += " [" + m + "]";
    problem = what;
  } else {
    removeTreeAt(root);
  }
  return problem;
}

}  // namespace

// Reads options in pairs, so a last word without a value is ignored, as is an unknown option with
// its value. The sample tree is written once, and the cases then run either alone for a replay or
// spread over worker threads.
int main(int argc, char** argv) {
  unsigned cases = 200, seed = 1, jobs = std::thread::hardware_concurrency();
  long replay = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--cases") cases = static_cast<unsigned>(std::atol(argv[i + 1]));
    else if (a == "--seed") seed = static_cast<unsigned>(std::atol(argv[i + 1]));
    else if (a == "--jobs") jobs = static_cast<unsigned>(std::atol(argv[i + 1]));
    else if (a == "--replay") replay = std::atol(argv[i + 1]);
  }
  // hardware_concurrency may return 0 when the number is unknown; without this no worker would
  // start and nothing would run.
  if (jobs == 0) jobs = 2;
  TempDir work;
  if (runProgram(kSampleTool, {work / "sample"}, {}).status != 0) {
    std::printf("could not write the sample BBS\n0 passed, 1 failed\n");
    return 1;
  }
  const Tree sample = snapshot(work / "sample");
  if (replay >= 0) {
    std::string problem = runCase(sample, static_cast<unsigned>(replay), work.path());
    std::printf("seed %ld: %s\n%d passed, %d failed\n", replay, problem.empty() ? "held" : problem.c_str(),
                problem.empty() ? 1 : 0, problem.empty() ? 0 : 1);
    return problem.empty() ? 0 : 1;
  }
  std::atomic<unsigned> next{0}, passed{0}, failed{0};
  {
    std::mutex printing;
    Progress progress(cases, "cases");
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j) {
      workers.emplace_back([&] {
        // next++ hands each index to one worker. With 200 cases the indexes 0 to 199 are run, and
        // a worker that draws 200 or more stops.
        for (unsigned i; (i = next++) < cases;) {
          std::string problem = runCase(sample, seed + i, work.path());
          if (problem.empty()) {
            ++passed;
          } else {
            ++failed;
            std::lock_guard<std::mutex> lock(printing);
            std::printf("FAIL seed %u (replay: property_fuzz --replay %u): %s\n", seed + i, seed + i, problem.c_str());
          }
          progress.caseDone();
        }
      });
    }
    // The workers hold references to locals of this block and of main, so they must end before the
    // block does. Destroying a std::thread that is still joinable would also end the process.
    for (auto& w : workers) w.join();
  }
  std::printf("%u cases of mutated sample trees, both programs, every console mode\n", cases);
  std::printf("%u passed, %u failed\n", passed.load(), failed.load());
  return failed == 0 ? 0 : 1;
}
