// Both command lines: words split at zero bytes.  A line either is
// accepted with exactly one area selection, or ends with status 1 and the
// syntax screen; --help alone shows the syntax screen (and the lines after
// it) with status 0, and --version alone prints one line.
#include <string>
#include <vector>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < size && words.size() < 8; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty() && words.size() < 8) words.push_back(word);
  const bool help = words.size() == 1 && words[0] == "--help";
  const bool version = words.size() == 1 && words[0] == "--version";
  for (bool quorel : {true, false}) {
    memfs::reset();  // no STATUS.DAT: an accepted line ends at the first start-up step
    int status = runProgram(quorel, words);
    const std::string& out = memfs::output;
    if (version) {
      FUZZ_CHECK(status == 0 && out == (quorel ? "Quorel 1.10\n" : "Halvorne 1.10\n"), "--version");
      continue;
    }
    FUZZ_CHECK(status == (help ? 0 : 1), "a run without STATUS.DAT ended with " + std::to_string(status));
    auto endsWith = [&](const std::string& tail) {
      return out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
    };
    const bool syntax =
        help ? endsWith(quorel ? "man quorel\n" : "man halvorne\n")
             : endsWith(quorel ? "stribution System\" files.\x1b[0m\n" : "for details.\x1b[1;30m)\x1b[0m\n");
    const bool started = endsWith("\n  \x1b[0;1;5;31m\n\n\nCould not open STATUS.DAT\x1b[0m\n");
    FUZZ_CHECK(syntax != started, "the run ended neither with the syntax screen nor in the start-up");
    if (words.empty() || help) FUZZ_CHECK(syntax, "no argument and --help must show the syntax screen");
    // Halvorne takes one argument, and a second one only when it is /Unn.
    const bool userOption = words.size() == 2 && words[1].size() >= 2 && words[1][0] == '/' &&
                            (words[1][1] == 'U' || words[1][1] == 'u');
    if (!quorel && words.size() >= 3) FUZZ_CHECK(syntax, "Halvorne takes at most two arguments");
    if (!quorel && words.size() == 2 && !userOption) FUZZ_CHECK(syntax, "a second argument that is no /U");
    if (!quorel && words.size() == 1 && !help) FUZZ_CHECK(started, "Halvorne refused a single argument");
  }
  return 0;
}
