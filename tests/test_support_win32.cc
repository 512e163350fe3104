// The Windows half of the test support: temporary trees through the std
// library, and the built programs started with CreateProcessW, their
// standard output and standard error read from pipes.
//
// Windows has no fork: runInChild starts this test program again on the
// running test alone, told which of the test's runInChild calls to carry
// out.  The calls before that one return in the child what they returned
// here, so that the test takes the same way up to it, and its temporary
// folders are the ones this process made, so that the body works on the
// same files; the child runs the body with its standard output and
// standard error going to files, and exits with the body's status.
#include "tests/test_support.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/cp437.h"

namespace fs = std::filesystem;

namespace {

// Test text is code page 437 bytes, as the programs read their paths and
// environment on Windows.
std::wstring wide(const std::string& bytes) {
  std::wstring out;
  for (unsigned char b : bytes) out += b < 0x80 ? static_cast<wchar_t>(b) : static_cast<wchar_t>(kCp437[b]);
  return out;
}

std::string narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) {
    int b = '?';
    if (c < 0x80) {
      b = static_cast<int>(c);
    } else {
      for (int i = 0x80; i < 0x100; ++i)
        if (kCp437[i] == c) b = i;
    }
    out += static_cast<char>(b);
  }
  return out;
}

fs::path hostPath(const std::string& path) { return fs::path(wide(path)); }

void walk(const fs::path& root, const std::string& rel, Tree* tree) {
  std::error_code ec;
  for (fs::directory_iterator it(rel.empty() ? root : root / wide(rel), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = narrow(it->path().filename().wstring());
    std::string r = rel.empty() ? name : rel + "/" + name;
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) walk(root, r, tree);
    else if (it->is_regular_file(ec)) (*tree)[r] = readBytes(narrow((root / wide(r)).wstring()));
  }
}

// A command line word as the C runtime of the program reads it back.
std::wstring quoted(const std::wstring& word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos) return word;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Reads a pipe to its end into sink, on a thread of its own.
std::thread drain(HANDLE pipe, std::string* sink) {
  return std::thread([pipe, sink] {
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) sink->append(buf, got);
    ::CloseHandle(pipe);
  });
}

// Starts commandLine with the environment block env (or this process's
// when empty) in cwd, standard input on NUL, and standard output and error
// read into the result; kills it after timeoutSeconds.
RunResult start(const std::wstring& commandLine, const std::wstring& env, const std::string& cwd,
                int timeoutSeconds, HANDLE outFile = nullptr, HANDLE errFile = nullptr) {
  RunResult result;
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = outFile, errRead = nullptr, errWrite = errFile;
  if (!outFile) {
    if (!::CreatePipe(&outRead, &outWrite, &inherit, 0) || !::CreatePipe(&errRead, &errWrite, &inherit, 0))
      throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  }
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr);
  STARTUPINFOW si;
  std::memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi;
  std::vector<wchar_t> cmd(commandLine.begin(), commandLine.end());
  cmd.push_back(0);
  std::wstring dir = wide(cwd);
  std::vector<wchar_t> block(env.begin(), env.end());
  block.push_back(0);
  block.push_back(0);
  BOOL ok = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                             env.empty() ? nullptr : block.data(), cwd.empty() ? nullptr : dir.c_str(), &si, &pi);
  ::CloseHandle(input);
  if (!outFile) {
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
  }
  if (!ok) {
    if (outRead) ::CloseHandle(outRead);
    if (errRead) ::CloseHandle(errRead);
    result.status = 127;
    return result;
  }
  std::thread outThread, errThread;
  if (outRead) {
    outThread = drain(outRead, &result.out);
    errThread = drain(errRead, &result.err);
  }
  if (::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 9);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    result.signal = 9;  // as SIGKILL: the time bound
  } else {
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    result.status = static_cast<int>(code);
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  if (outThread.joinable()) outThread.join();
  if (errThread.joinable()) errThread.join();
  return result;
}

// ---- runInChild -----------------------------------------------------------

const wchar_t kChildCall[] = L"BBS_TEST_CHILD_CALL";
const wchar_t kChildFiles[] = L"BBS_TEST_CHILD_FILES";
const wchar_t kChildDirs[] = L"BBS_TEST_CHILD_DIRS";

// The temporary folders of the running test, in the order it made them.
struct TestDir {
  std::string path;
  bool alive;
};
std::string gDirsTest;
std::vector<TestDir> gDirs;

std::string childVariable(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::string();
  std::vector<wchar_t> buf(n + 1);
  DWORD got = ::GetEnvironmentVariableW(name, buf.data(), n + 1);
  return got > 0 && got <= n ? narrow(std::wstring(buf.data(), got)) : std::string();
}

// The results of the running test's runInChild calls so far, and which
// test that is.
std::string gCallsTest;
std::vector<RunResult> gCalls;

std::string currentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return std::string();
  return std::string(info->test_suite_name()) + "." + info->name();
}

void putNumber(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint64_t getNumber(const std::string& in, size_t* at) {
  uint64_t v = 0;
  for (int i = 0; i < 8 && *at < in.size(); ++i, ++*at) v |= static_cast<uint64_t>(static_cast<unsigned char>(in[*at])) << (8 * i);
  return v;
}

std::string fileText(const std::string& path) {
  Bytes b = readBytes(path);
  return std::string(b.begin(), b.end());
}

}  // namespace

TempDir::TempDir() {
  // A child of runInChild takes, in order, the folders its parent made in
  // the same test, so that the body works on the parent's files.
  const std::string test = currentTestName();
  if (test != gDirsTest) {
    gDirsTest = test;
    gDirs.clear();
  }
  const std::string inherited = childVariable(kChildDirs);
  if (!inherited.empty()) {
    size_t k = gDirs.size(), from = 0;
    for (size_t i = 0; i < k && from != std::string::npos; ++i) {
      from = inherited.find('|', from);
      if (from != std::string::npos) ++from;
    }
    if (from != std::string::npos && from < inherited.size()) {
      path_ = inherited.substr(from, inherited.find('|', from) - from);
      makeDirs(path_);
      gDirs.push_back({path_, true});
      return;
    }
  }
  // In the current folder (the build's): on its drive, the drive letter of
  // a path with no BBS set maps to the same drive.
  std::error_code ec;
  fs::path base = fs::current_path(ec);
  static unsigned serial = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path p = base / (L"bbs-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++serial));
    if (fs::create_directory(p, ec)) {
      path_ = narrow(p.wstring());
      gDirs.push_back({path_, true});
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  removeTreeAt(path_);
  for (TestDir& d : gDirs)
    if (d.path == path_) d.alive = false;
}

void removeTreeAt(const std::string& path) {
  std::error_code ec;
  // Read-only files would keep their folder: their attribute goes first.
  for (fs::recursive_directory_iterator it(hostPath(path), ec), end; !ec && it != end; it.increment(ec))
    ::SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(hostPath(path), ec);
}

void makeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(hostPath(path), ec);
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos) makeDirs(path.substr(0, slash));
  std::ofstream f(hostPath(path), std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readBytes(const std::string& path) {
  std::ifstream f(hostPath(path), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(hostPath(path), ec);
}

Tree snapshot(const std::string& root) {
  Tree t;
  walk(hostPath(root), "", &t);
  return t;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const Env& env,
                     const std::string& cwd, int timeoutSeconds) {
  std::wstring commandLine;
  for (const std::string& word : programCommand(program, args)) {
    if (!commandLine.empty()) commandLine += L' ';
    commandLine += quoted(wide(word));
  }
  // Only the given environment, with what Windows itself needs to start a
  // program.
  std::wstring block;
  for (const wchar_t* keep : {L"PATH", L"SystemRoot", L"SystemDrive", L"TEMP", L"TMP"}) {
    wchar_t buf[4096];
    DWORD n = ::GetEnvironmentVariableW(keep, buf, 4096);
    if (n > 0 && n < 4096 && env.find(narrow(keep)) == env.end()) {
      block += keep;
      block += L'=';
      block.append(buf, n);
      block += L'\0';
    }
  }
  // No test run writes a journal into the user's state folder unless it
  // asks for one.
  if (!env.count("BBS_UNDO")) {
    block += L"BBS_UNDO=off";
    block += L'\0';
  }
  for (const auto& kv : env) {
    if (kv.second == kUnsetVariable) continue;
    block += wide(kv.first) + L"=" + wide(kv.second);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  return start(commandLine, block, cwd, timeoutSeconds);
}

RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args, const Env& env, int,
                        int, const std::string& cwd, int timeoutSeconds) {
  // No pseudo-terminal here: the terminal tests are not built for Windows.
  return runProgram(program, args, env, cwd, timeoutSeconds);
}

RunResult runInChild(const std::function<int()>& body, int timeoutSeconds) {
  const std::string test = currentTestName();
  if (test != gCallsTest) {
    gCallsTest = test;
    gCalls.clear();
  }
  const size_t call = gCalls.size();
  const std::string wanted = childVariable(kChildCall);
  if (!wanted.empty()) {
    // The child: the calls before the one asked for answer as they did.
    const size_t target = static_cast<size_t>(std::strtoul(wanted.c_str(), nullptr, 10));
    const std::string files = childVariable(kChildFiles);
    if (call < target) {
      std::string replay = fileText(files + ".calls");
      size_t at = 0;
      for (size_t i = 0; i <= call && at < replay.size(); ++i) {
        RunResult r;
        r.status = static_cast<int>(getNumber(replay, &at));
        r.signal = static_cast<int>(getNumber(replay, &at));
        size_t n = static_cast<size_t>(getNumber(replay, &at));
        r.out = replay.substr(at, n);
        at += n;
        n = static_cast<size_t>(getNumber(replay, &at));
        r.err = replay.substr(at, n);
        at += n;
        if (i == call) {
          gCalls.push_back(r);
          return r;
        }
      }
      gCalls.push_back(RunResult());
      return RunResult();
    }
    SECURITY_ATTRIBUTES sa = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    HANDLE out = ::CreateFileW(wide(files + ".out").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                               nullptr);
    HANDLE err = ::CreateFileW(wide(files + ".err").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0,
                               nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_ERROR_HANDLE, err);
    int outFd = _open_osfhandle(reinterpret_cast<intptr_t>(out), _O_WRONLY | _O_BINARY);
    int errFd = _open_osfhandle(reinterpret_cast<intptr_t>(err), _O_WRONLY | _O_BINARY);
    _dup2(outFd, 1);
    _dup2(errFd, 2);
    int status = body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::ExitProcess(static_cast<UINT>(status));
  }
  // The parent: this program again, on this test alone, on the folders
  // this test made so far.
  std::string dirs;
  for (const TestDir& d : gDirs) dirs += (dirs.empty() ? "" : "|") + d.path;
  const size_t made = gDirs.size();
  TempDir scratch;
  const std::string files = scratch / "child";
  std::string replay;
  for (const RunResult& r : gCalls) {
    putNumber(replay, static_cast<uint64_t>(r.status));
    putNumber(replay, static_cast<uint64_t>(r.signal));
    putNumber(replay, r.out.size());
    replay += r.out;
    putNumber(replay, r.err.size());
    replay += r.err;
  }
  writeBytes(files + ".calls", Bytes(replay.begin(), replay.end()));
  wchar_t self[MAX_PATH + 1];
  DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = quoted(std::wstring(self, n)) + L" " + quoted(L"--gtest_filter=" + wide(test));
  ::SetEnvironmentVariableW(kChildCall, std::to_wstring(call).c_str());
  ::SetEnvironmentVariableW(kChildFiles, wide(files).c_str());
  ::SetEnvironmentVariableW(kChildDirs, wide(dirs).c_str());
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
  RunResult result = start(commandLine, std::wstring(), "", timeoutSeconds, nul, nul);
  ::CloseHandle(nul);
  ::SetEnvironmentVariableW(kChildCall, nullptr);
  ::SetEnvironmentVariableW(kChildFiles, nullptr);
  ::SetEnvironmentVariableW(kChildDirs, nullptr);
  result.out = fileText(files + ".out");
  result.err = fileText(files + ".err");
  gCalls.push_back(result);
  // The child made again the folders this test had already removed.
  for (size_t i = 0; i < made && i < gDirs.size(); ++i)
    if (!gDirs[i].alive) removeTreeAt(gDirs[i].path);
  gDirs.resize(made);  // the scratch folder is no folder of the test's
  return result;
}
