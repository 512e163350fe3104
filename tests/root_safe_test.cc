// Run by root over a BBS that belongs to another user, end to end with the
// built programs: every attack that user can plant (links to root's files
// and folders, a name holding newlines, the journal replaced, crafted
// journals) leaves root's files byte for byte as they were and is refused
// or fails with an honest message; the same tree without attacks repairs
// and undoes as when its own user runs the programs.  Besides: what
// standard error and bbs-undo show of stored paths (text, never
// commands), and bbs-undo reading a journal in bounded memory.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/shown_text.h"
#include "common/undo_journal.h"
#include "tests/child_process.h"
#include "tests/test_support.h"
#include "tests/undo_checks.h"

namespace {

// The BBS's user: no account, so the lines name it "uid 47000".
const uid_t kUid = 47000;
const gid_t kGid = 47000;
const char kNeedsRoot[] = "runs only as root: a BBS of another user, run by root";

// {D} in an expected text stands for the test's folder.
std::string at(std::string s, const std::string& dir) {
  for (size_t p; (p = s.find("{D}")) != std::string::npos;) s.replace(p, 3, dir);
  return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives path and everything under it to uid and gid (links themselves).
void chownTree(const std::string& path, uid_t uid, gid_t gid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  EXPECT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& n : names) chownTree(path + "/" + n, uid, gid);
}

// Every entry under root (links too) with its owner, group and mode.
using Owners = std::map<std::string, std::string>;
void collectOwners(const std::string& root, const std::string& rel, Owners* out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  (*out)[rel] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                std::to_string(st.st_mode & 07777) + (S_ISLNK(st.st_mode) ? " link" : "");
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") collectOwners(root, rel.empty() ? n : rel + "/" + n, out);
  }
  ::closedir(d);
}
Owners owners(const std::string& root) {
  Owners o;
  collectOwners(root, "", &o);
  return o;
}

// A file's bytes and what stat says of it: owner, mode, links, size.
std::string fileState(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  const Bytes b = readBytes(path);
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) + " " +
         std::to_string(st.st_nlink) + " " + std::string(b.begin(), b.end());
}

// The words and the environment of a program run, as runProgram builds
// them, made before the fork.
struct Exec {
  std::vector<std::string> words, envStrings;
  std::vector<char*> argv, envp;
  Exec(const std::string& program, const std::vector<std::string>& args, const Env& env) {
    const char* path = std::getenv("PATH");
    envStrings.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(keep)) envStrings.push_back(std::string(keep) + "=" + v);
    if (!env.count("BBS_UNDO")) envStrings.push_back("BBS_UNDO=off");
    for (const auto& kv : env)
      if (kv.second != kUnsetVariable) envStrings.push_back(kv.first + "=" + kv.second);
    words = programCommand(program, args);
    for (auto& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    for (auto& s : envStrings) envp.push_back(&s[0]);
    envp.push_back(nullptr);
  }
};

// Takes the rights of uid and gid, with no other groups, for good.
bool become(uid_t uid, gid_t gid) { return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0; }

// Runs a built program as runProgram does, in the root folder, as the
// user uid with group gid (as `sudo -u '#uid'` would).
RunResult runAs(uid_t uid, gid_t gid, const std::string& program, const std::vector<std::string>& args,
                const Env& env) {
  Exec x(program, args, env);
  return runInChild([&] {
    if (::chdir("/") != 0 || !become(uid, gid)) return 126;
    ::execve(x.argv[0], x.argv.data(), x.envp.data());
    return 127;
  });
}

// Does something as the BBS's user would, in a child with that user's
// rights; the child's status is body's answer (0, or an errno value).
int asUser(const std::function<int()>& body, uid_t uid = kUid, gid_t gid = kGid) {
  return runInChild([&] { return become(uid, gid) ? body() : 126; }).status;
}

// Writes a file as the user may: a new one (the old name removed first).
int replaceFile(const std::string& path, const Bytes& bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  return n == static_cast<ssize_t>(bytes.size()) ? 0 : EIO;
}

// One change a crafted journal records: a range (old bytes, then new
// ones) or a file the run created.
struct Change {
  std::string path;
  int64_t offset = 0;
  Bytes oldBytes, newBytes;
  bool created = false;
};

// Writes a journal at path through the journal writer: each change its
// own window, the run ended "completed".
void writeJournal(const std::string& path, const JournalHeader& header, const std::vector<Change>& changes) {
  JournalWriter w;
  ASSERT_EQ(openUndoJournal(w, path, header, false), JournalOpen::kOpened) << path;
  for (const Change& c : changes) {
    if (c.created) {
      ASSERT_TRUE(journalCreated(w, c.path));
      continue;
    }
    ASSERT_EQ(c.oldBytes.size(), c.newBytes.size());
    JournalRange r = {c.offset, c.oldBytes.data(), c.newBytes.data(), c.oldBytes.size()};
    ASSERT_TRUE(journalWindow(w, c.path, &r, 1));
  }
  ASSERT_TRUE(journalClose(w, "completed"));
}

// The journal's bytes, written in a scratch file beside it.
Bytes journalBytes(const std::string& scratch, const JournalHeader& header, const std::vector<Change>& changes) {
  removeTreeAt(scratch);
  writeJournal(scratch, header, changes);
  Bytes b = readBytes(scratch);
  removeTreeAt(scratch);
  return b;
}

// The sample tree at DIR/s, owned (run by root) by the BBS's user, and a
// file of root's outside it: the victim every attack aims at.
class OwnedBbs : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the BBS's user may pass through
    victim = dir / "victim";
    writeBytes(victim, text("root:x:0:0:root's own line\n"));
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    victimBefore = fileState(victim);
    makeTree();
  }

  // A fresh sample tree, given to uid and gid when run by root.
  void makeTree(uid_t uid = kUid, gid_t gid = kGid) {
    removeTreeAt(dir / "s");
    ASSERT_EQ(runProgram(kSampleTool, {dir / "s"}, {}).status, 0);
    if (::geteuid() == 0) chownTree(dir / "s", uid, gid);
    bbs = dir / "s/bbs";
    data = bbs + "/data/";
    before = snapshot(dir / "s");
  }

  Env env(const std::string& journal = "off") const {
    return {{"BBS", bbs}, {"BBS_CONSOLE", "cp437"}, {"BBS_UNDO", journal}};
  }

  // The header a repair of the sample tree writes, BBS set to it.
  JournalHeader header() const {
    JournalHeader h;
    h.program = "Quorel";
    h.version = "1.10";
    h.dateTime = "2027-01-02 10:00:00";
    h.currentFolder = "/";
    h.statusPath = bbs + "/STATUS.DAT";
    h.settings.bbsSet = true;
    h.settings.bbs = bbs;
    h.settings.currentFolder = "/";
    h.words = {"quorel", "*ALL*", "/U1", "/I"};
    return h;
  }

  // The bytes of a file from offset, as many as given.
  Bytes bytesOf(const std::string& path, size_t offset, size_t count) const {
    const Bytes b = readBytes(path);
    return Bytes(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + count));
  }

  TempDir dir;
  std::string bbs, data, victim, victimBefore;
  Tree before;
};

// ---- Attacks planted in the tree, met by a repair run ------------------

struct Attack {
  const char* what;
  std::function<void(OwnedBbs&)> plant;
  bool quorel;          // else halvorne
  std::string err;      // the whole of standard error
  std::string screenTail;
  bool stopsAtOnce;     // the run ends before its first change
};

TEST_F(OwnedBbs, PlantedLinksAndNamesReachNothingOfRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const std::string hint = "run it as the BBS's user (sudo -u '#47000' ...) or give the BBS one owner (chown -R)\n";
  const std::string generalAt =
      "quorel: looked for C:\\BBS\\DATA\\GENERAL.DIR at {D}/s/bbs/data/GENERAL.DIR (drive C: is {D}/s, worked out "
      "from BBS={D}/s/bbs); ";
  // A file of another owner in the user's folder is refused; a link the
  // user planted is followed with the user's rights, which reach nothing
  // of root's.
  const std::string generalLooked = generalAt + "refused: {D}/s/bbs/data/GENERAL.DIR leads from a folder of uid 47000 to a ";
  const std::string denied = "Permission denied, as uid 47000, who owns {D}/s/bbs\n";
  const std::string generalTail = "Could not open C:\\BBS\\DATA\\GENERAL.DIR\x1b[0m\n";
  auto linkAs = [](const std::string& target, const std::string& path) {
    removeTreeAt(path);
    ASSERT_EQ(asUser([&] { return ::symlink(target.c_str(), path.c_str()) == 0 ? 0 : errno; }), 0) << path;
  };
  const std::vector<Attack> attacks = {
      {"GENERAL.DIR a link to the victim",
       [&](OwnedBbs& t) { linkAs(t.victim, t.data + "GENERAL.DIR"); }, true,
       generalAt + denied + "quorel: " + hint, generalTail, true},
      {"GENERAL.DIR a relative link to the victim",
       [&](OwnedBbs& t) { linkAs("../../../victim", t.data + "GENERAL.DIR"); }, true,
       generalAt + denied + "quorel: " + hint, generalTail, true},
      {"GENERAL.DIR a hard link to the victim",
       [](OwnedBbs& t) {
         const std::string general = t.data + "GENERAL.DIR";
         removeTreeAt(general);
         // The user may link another's file where the kernel lets them
         // (fs.protected_hardlinks=0); elsewhere root makes the link such a
         // kernel would let them make.
         if (asUser([&] { return ::link(t.victim.c_str(), general.c_str()) == 0 ? 0 : errno; }) != 0) {
           ASSERT_EQ(::link(t.victim.c_str(), general.c_str()), 0);
         }
       },
       true, generalLooked + "file of uid 0\nquorel: " + hint, generalTail, true},
      {"user 1 named with newlines, GENERAL.DIR a link to the victim",
       [&](OwnedBbs& t) {
         Bytes users = readBytes(t.data + "USER.LST");
         putLenText(users, 2089, "Sysop\nroot::0:0::/root:/bin/sh\n");
         writeBytes(t.data + "USER.LST", users);
         linkAs(t.victim, t.data + "GENERAL.DIR");
       },
       true, generalAt + denied + "quorel: " + hint, generalTail, true},
      {"a folder of the tree a link to a folder of root's",
       [&](OwnedBbs& t) {
         // Root's folder holds a listing the run would repair.
         makeDirs(t.dir / "rootdir");
         writeBytes(t.dir / "rootdir/UTILS.DIR", readBytes(t.bbs + "/files/utils/UTILS.DIR"));
         removeTreeAt(t.bbs + "/files/utils");
         linkAs(t.dir / "rootdir", t.bbs + "/files/utils");
       },
       true,
       "quorel: looked for C:\\BBS\\FILES\\UTILS\\UTILS.DIR at {D}/s/bbs/files/utils/UTILS.DIR (drive C: is {D}/s, "
       "worked out from BBS={D}/s/bbs); " + denied +
       "quorel: " + hint + "quorel: 1 name not found in USER.LST\n",
       "Could not open C:\\BBS\\FILES\\UTILS\\UTILS.DIR\x1b[0m\n", false},
      {"a message base a link to the victim",
       [&](OwnedBbs& t) { linkAs(t.victim, t.bbs + "/msgs/EMAIL.BRD"); }, false,
       "halvorne: looked for C:\\BBS\\MSGS\\EMAIL.BRD at {D}/s/bbs/msgs/EMAIL.BRD (drive C: is {D}/s, worked out "
       "from BBS={D}/s/bbs); " + denied + "halvorne: " + hint,
       "Could not open EMAIL\x1b[0m\n", true},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.what);
    makeTree();
    removeTreeAt(dir / "rootdir");
    a.plant(*this);
    const Tree planted = snapshot(dir / "s");
    const Tree rootdir = snapshot(dir / "rootdir");
    RunResult r = a.quorel ? runProgram(kQuorel, {"*ALL*", "/U1", "/I"}, env(), "/")
                           : runProgram(kHalvorne, {"*ALL*"}, env(), "/");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, at(a.err, dir.path()));
    EXPECT_TRUE(endsWith(r.out, a.screenTail)) << visible(r.out);
    EXPECT_TRUE(snapshot(dir / "rootdir") == rootdir) << "root's folder changed";
    if (a.stopsAtOnce) {
      EXPECT_TRUE(snapshot(dir / "s") == planted) << "the run changed the tree";
    }
    removeTreeAt(dir / "s");  // and with it a hard link to the victim
    EXPECT_EQ(fileState(victim), victimBefore);
  }
}

// ---- Where rights fall short: what standard error says ----------------

TEST_F(OwnedBbs, AFolderItsOwnerCannotSearchSaysAsWhomAndWhoOwnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  const struct passwd* nobody = ::getpwnam("nobody");
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    bool byOwner;         // run by the tree's owner rather than root
    std::string closed;   // the folder made mode 0
    std::string err;
    std::string screenTail;
  };
  const std::string utils =
      "quorel: looked for C:\\BBS\\FILES\\UTILS\\UTILS.DIR at {D}/s/bbs/files/utils/UTILS.DIR (drive C: is {D}/s, "
      "worked out from BBS={D}/s/bbs); Permission denied";
  const std::string utilsTail = "Could not open C:\\BBS\\FILES\\UTILS\\UTILS.DIR\x1b[0m\n";
  // The areas before UTILS were repaired.
  const std::string notFound = "quorel: 1 name not found in USER.LST\n";
  std::vector<Case> cases = {
      {"a listing's folder, as root", kUid, kGid, false, "files/utils",
       utils + ", as uid 47000, who owns {D}/s/bbs/files/utils\n"
               "quorel: run it as the BBS's user (sudo -u '#47000' ...) or give the BBS one owner (chown -R)\n" +
               notFound,
       utilsTail},
      {"the data folder, as root", kUid, kGid, false, "data",
       "quorel: looked for C:\\BBS\\DATA\\USER.LST at {D}/s/bbs/data/USER.LST (drive C: is {D}/s, worked out from "
       "BBS={D}/s/bbs); Permission denied, as uid 47000, who owns {D}/s/bbs/data\n"
       "quorel: run it as the BBS's user (sudo -u '#47000' ...) or give the BBS one owner (chown -R)\n",
       "Could not find USER.LST\x1b[0m\n"},
      // The owner's own run gives the reason alone.
      {"a listing's folder, as its owner", kUid, kGid, true, "files/utils",
       utils + "\n" + notFound,
       utilsTail},
  };
  if (nobody)
    cases.push_back({"a listing's folder of an account, as root", nobody->pw_uid, nobody->pw_gid, false, "files/utils",
                     utils + ", as user nobody (uid " + std::to_string(nobody->pw_uid) +
                         "), who owns {D}/s/bbs/files/utils\n"
                         "quorel: run it as the BBS's user (sudo -u nobody ...) or give the BBS one owner (chown -R)\n" +
                         notFound,
                     utilsTail});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeTree(c.uid, c.gid);
    ASSERT_EQ(::chmod((bbs + "/" + c.closed).c_str(), 0), 0);
    RunResult r = c.byOwner ? runAs(c.uid, c.gid, kQuorel, {"*ALL*", "/U1", "/I"}, env())
                            : runProgram(kQuorel, {"*ALL*", "/U1", "/I"}, env(), "/");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, at(c.err, dir.path()));
    EXPECT_TRUE(endsWith(r.out, c.screenTail)) << visible(r.out);
    EXPECT_EQ(fileState(victim), victimBefore);
    ASSERT_EQ(::chmod((bbs + "/" + c.closed).c_str(), 0755), 0);
  }
  if (!nobody) std::printf("note: no account nobody: the form \"as user NAME (uid N)\" was not seen\n");
}

// ---- Without attacks: as the BBS's user would -------------------------

// The run and the undo of one tree: the screens, the files and their
// owners after the run, and what the undo said.
struct RoundTrip {
  RunResult run, undo;
  Tree files;
  Owners owned;
};

TEST_F(OwnedBbs, RootRepairsAndUndoesAsTheBbsUserWould) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  // A link the owner made to a file of theirs is followed as before.
  auto withOwnersLink = [this](uid_t uid, gid_t gid) {
    makeTree(uid, gid);
    writeBytes(bbs + "/files/SYSOP.DIR", readBytes(data + "SYSOP.DIR"));
    removeTreeAt(data + "SYSOP.DIR");
    ASSERT_EQ(::symlink("../files/SYSOP.DIR", (data + "SYSOP.DIR").c_str()), 0);
    chownTree(dir / "s", uid, gid);
    before = snapshot(dir / "s");
  };
  const std::string journals = dir / "journals";
  makeDirs(journals);
  ASSERT_EQ(::chown(journals.c_str(), kUid, kGid), 0);
  auto roundTrip = [&](bool byRoot, const std::string& journal) {
    RoundTrip t;
    const Owners owned = owners(dir / "s");
    const std::vector<std::string> args = {"*ALL*", "/U1", "/I"};
    t.run = byRoot ? runProgram(kQuorel, args, env(journal), "/") : runAs(kUid, kGid, kQuorel, args, env(journal));
    t.files = snapshot(dir / "s");
    t.owned = owners(dir / "s");
    t.undo = byRoot ? runProgram(bbsUndoPath(), {journal}, {}, "/") : runAs(kUid, kGid, bbsUndoPath(), {journal}, {});
    EXPECT_TRUE(snapshot(dir / "s") == before) << "the undo left the tree other than it was";
    EXPECT_EQ(owners(dir / "s"), owned);
    return t;
  };
  withOwnersLink(kUid, kGid);
  const RoundTrip byUser = roundTrip(false, journals + "/user.undo");
  const RoundTrip byRoot = roundTrip(true, journals + "/root.undo");
  withOwnersLink(0, 0);
  const RoundTrip rootsTree = roundTrip(true, journals + "/roots-tree.undo");
  ASSERT_EQ(byUser.run.status, 0) << byUser.run.err;
  EXPECT_EQ(byUser.run.err, "quorel: created C:\\BBS\\DATA\\NEWUP.DIR (empty)\nquorel: 1 name not found in USER.LST\n");
  EXPECT_EQ(byUser.undo.out, restoredLine(4, 3, 1));
  EXPECT_FALSE(byUser.files == before);
  const std::string userJournal = "Undo with: bbs-undo " + journals + "/user.undo\n";
  ASSERT_TRUE(endsWith(byUser.run.out, userJournal));
  const std::string screen = byUser.run.out.substr(0, byUser.run.out.size() - userJournal.size());
  for (const RoundTrip* t : {&byRoot, &rootsTree}) {
    SCOPED_TRACE(t == &byRoot ? "root, the user's tree" : "root, root's tree");
    EXPECT_EQ(t->run.status, 0);
    EXPECT_EQ(t->run.err, byUser.run.err);
    const std::string journal = journals + (t == &byRoot ? "/root.undo" : "/roots-tree.undo");
    EXPECT_EQ(visible(t->run.out), visible(screen + "Undo with: bbs-undo " + journal + "\n"));
    EXPECT_TRUE(t->files == byUser.files) << "the files differ from the user's own run";
    EXPECT_EQ(t->undo.status, 0);
    EXPECT_EQ(t->undo.out, byUser.undo.out);
    struct stat st;
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The created listing is its folder's owner's, root run or not.
  EXPECT_EQ(byRoot.owned, byUser.owned);
  EXPECT_EQ(byRoot.owned.at("bbs/data/NEWUP.DIR").substr(0, 12), "47000:47000 ");
  EXPECT_EQ(rootsTree.owned.at("bbs/data/NEWUP.DIR").substr(0, 4), "0:0 ");
}

// ---- The journal of a root run, and the user who owns its folder -------

TEST_F(OwnedBbs, TheJournalIsRootsAloneAndTheBbsUserCannotSteerTheUndo) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  // The journal goes into a folder of the BBS's user.
  const std::string folder = dir / "theirs";
  makeDirs(folder);
  ASSERT_EQ(::chown(folder.c_str(), kUid, kGid), 0);
  const std::string journal = folder + "/q.undo";

  // A link planted where the journal is to be made is never followed.
  ASSERT_EQ(asUser([&] { return ::symlink(victim.c_str(), (folder + "/planted.undo").c_str()) == 0 ? 0 : errno; }), 0);
  RunResult planted = runProgram(kQuorel, {"*ALL*", "/U1", "/I"}, env(folder + "/planted.undo"), "/");
  EXPECT_EQ(planted.status, 1);
  EXPECT_TRUE(endsWith(planted.out, "Undo journal " + folder + "/planted.undo already exists.\x1b[0m\n"))
      << visible(planted.out);
  EXPECT_TRUE(snapshot(dir / "s") == before);
  EXPECT_EQ(fileState(victim), victimBefore);

  RunResult run = runProgram(kQuorel, {"*ALL*", "/U1", "/I"}, env(journal), "/");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(endsWith(run.out, "Undo with: bbs-undo " + journal + "\n"));
  struct stat st;
  ASSERT_EQ(::lstat(journal.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(asUser([&] { return ::open(journal.c_str(), O_RDWR) < 0 ? errno : 0; }), EACCES);
  EXPECT_EQ(asUser([&] { return ::open(journal.c_str(), O_RDONLY) < 0 ? errno : 0; }), EACCES);

  // The user puts a link to the victim in place of a listing the journal
  // names: root's undo opens nothing of root's (it goes there with the
  // user's rights).
  const std::string general = data + "GENERAL.DIR";
  const Bytes repaired = readBytes(general);
  ASSERT_EQ(asUser([&] { return ::unlink(general.c_str()) == 0 && ::symlink(victim.c_str(), general.c_str()) == 0 ? 0 : errno; }), 0);
  const Tree linked = snapshot(dir / "s");
  RunResult undo = runUndo({journal});
  EXPECT_EQ(undo.status, 1);
  EXPECT_EQ(undo.out, "Could not open " + general + "; nothing was changed.\n");
  EXPECT_TRUE(snapshot(dir / "s") == linked);
  EXPECT_EQ(fileState(victim), victimBefore);
  ASSERT_EQ(asUser([&] { return replaceFile(general, repaired); }), 0);
  EXPECT_EQ(expectUndoRestores(dir / "s", before, journal), restoredLine(4, 3, 1));

  // The user replaces the journal (the folder is theirs) with crafted ones.
  const JournalHeader h = header();
  const size_t firstEntry = journalHeaderGroup(h).size();
  const Bytes victimBytes = readBytes(victim);
  const Bytes pwned = text("pwned::0:0:the BBS user's line\n");
  ASSERT_LE(pwned.size(), victimBytes.size() + 16);
  // Old bytes the user chose, new ones as the victim holds them: an undo
  // would write the old ones.
  auto rangeOver = [&](const std::string& path) {
    Change c;
    c.path = path;
    c.oldBytes = Bytes(pwned.begin(), pwned.begin() + static_cast<long>(std::min(pwned.size(), victimBytes.size())));
    c.newBytes = Bytes(victimBytes.begin(), victimBytes.begin() + static_cast<long>(c.oldBytes.size()));
    return c;
  };
  struct Crafted {
    const char* what;
    Bytes journal;
    std::string out;
  };
  const std::vector<Crafted> crafted = {
      {"the victim in a listing's place", journalBytes(dir / "scratch", h, {rangeOver(victim)}),
       "Refused: the journal " + journal + " belongs to another user, or others may write it; nothing was changed.\n"},
      {"the victim behind a NUL", journalBytes(dir / "scratch", h, {rangeOver(victim + std::string("\0.DIR", 5))}),
       "Refused: the journal is damaged at byte " + std::to_string(firstEntry) + "; nothing was changed.\n"},
  };
  for (const Crafted& c : crafted) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(asUser([&] { return replaceFile(journal, c.journal); }), 0);
    const Tree all = snapshot(dir.path());
    RunResult r = runUndo({journal});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(snapshot(dir.path()) == all) << "a crafted journal changed a file";
    EXPECT_EQ(fileState(victim), victimBefore);
  }
}

// An area of the user's UPLOADS.DAT on a drive mapped to a folder of
// root's (BBS_DRIVE_C set to the DOSBox drive, root's, the BBS in it the
// user's) names a listing of root's; the folders on the way are root's,
// so the walk takes root's rights and the run writes it, as bbs-undo does
// for a journal the user replaced whose header maps a drive there.
// A path that a file of the BBS's user names is opened with no more than
// that user's rights, and a journal that user wrote is no journal of
// root's.
TEST_F(OwnedBbs, AnAreaOnADriveOfRootsLeadsNowhereOfRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  makeDirs(dir / "outside");
  writeBytes(dir / "outside/V.DIR", readBytes(data + "GENERAL.DIR"));
  const std::string listing = fileState(dir / "outside/V.DIR");
  Bytes uploads = readBytes(data + "UPLOADS.DAT");
  const Bytes evil = fileAreaRec("Evil", "V", "D:\\OUTSIDE\\", 4);  // flag 4: the area's own folder
  uploads.insert(uploads.end(), evil.begin(), evil.end());
  ASSERT_EQ(asUser([&] { return replaceFile(data + "UPLOADS.DAT", uploads); }), 0);
  Env mapped = env();
  mapped["BBS_DRIVE_D"] = dir.path();
  RunResult run = runProgram(kQuorel, {"*ALL*", "/U1", "/I"}, mapped, "/");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(fileState(dir / "outside/V.DIR"), listing) << "the run wrote a listing of root's";
  // The journal, replaced by the user: its header maps the drive.
  const std::string folder = dir / "theirs";
  makeDirs(folder);
  ASSERT_EQ(::chown(folder.c_str(), kUid, kGid), 0);
  JournalHeader h = header();
  h.settings.driveSet['D' - 'A'] = true;
  h.settings.drive['D' - 'A'] = dir.path();
  Change c;
  c.path = dir / "outside/V.DIR";
  c.offset = 0;
  c.newBytes = bytesOf(c.path, 0, 16);
  c.oldBytes = text("pwned, the user");
  c.oldBytes.resize(16, '!');
  const Bytes crafted = journalBytes(dir / "scratch", h, {c});
  ASSERT_EQ(asUser([&] { return replaceFile(folder + "/q.undo", crafted); }), 0);
  RunResult undo = runUndo({folder + "/q.undo"});
  EXPECT_EQ(undo.status, 1) << undo.out;
  EXPECT_EQ(fileState(dir / "outside/V.DIR"), listing) << "bbs-undo wrote a listing of root's";
  EXPECT_EQ(undo.out, "Refused: the journal " + folder + "/q.undo belongs to another user, or others may write it; "
                      "nothing was changed.\n");
}

// ---- Crafted journals, one table ---------------------------------------

TEST_F(OwnedBbs, CraftedJournalsAreRefusedAndChangeNothing) {
  const JournalHeader h = header();
  const size_t firstEntry = journalHeaderGroup(h).size();
  const std::string general = data + "GENERAL.DIR";
  // A real change of a listing of the BBS: the crafted part lies elsewhere.
  Change listing;
  listing.path = general;
  listing.offset = 227;
  listing.oldBytes = {0x09};
  listing.newBytes = bytesOf(general, 227, 1);
  auto rangeAt = [](const std::string& path, const Bytes& now) {
    Change c;
    c.path = path;
    c.oldBytes = Bytes(now.size(), 'X');
    c.newBytes = now;
    return c;
  };
  auto createdAt = [](const std::string& path) {
    Change c;
    c.path = path;
    c.created = true;
    return c;
  };
  auto statusAt = [&](const std::string& path) {
    JournalHeader s = h;
    s.statusPath = path;
    return s;
  };
  // Root's files (the test's own, run by another user) a journal aims at.
  makeDirs(dir / "outside");
  writeBytes(dir / "outside/V.DIR", readBytes(general));
  writeBytes(dir / "x/passwd", readBytes(victim));
  writeBytes(dir / "empty", {});
  makeDirs(dir / "fifo");
  ASSERT_EQ(::mkfifo((dir / "fifo/STATUS.DAT").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (data + "LINK.DIR").c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown((data + "LINK.DIR").c_str(), kUid, kGid), 0);
  }
  const Bytes victimBytes = readBytes(victim);
  makeDirs(dir / "j");
  struct Case {
    const char* what;
    std::string name;  // of the journal in DIR/j
    std::function<JournalHeader(const std::string& journal)> header;
    std::vector<Change> changes;
    std::string out;
  };
  auto same = [&](const std::string&) { return h; };
  const std::string notChanged = " is not a file the repair programs change; nothing was changed.\n";
  const std::string damaged = "Refused: the journal is damaged at byte " + std::to_string(firstEntry) + "; nothing was changed.\n";
  const std::vector<Case> cases = {
      {"a listing outside the BBS", "outside.undo", same, {rangeAt(dir / "outside/V.DIR", bytesOf(general, 0, 4))},
       "Refused: " + dir / "outside/V.DIR" + notChanged},
      {"LINK.DIR, a link to a file of another name", "link.undo", same, {rangeAt(data + "LINK.DIR", victimBytes)},
       "Refused: " + data + "LINK.DIR" + notChanged},
      {"a relative path", "relative.undo", same, {rangeAt("../victim/v.DIR", victimBytes)}, damaged},
      {"a path through ..", "dots.undo", same, {rangeAt(bbs + "/../../victim/v.DIR", victimBytes)}, damaged},
      {"a NUL in a listing's path", "nul.undo", same, {rangeAt(dir / std::string("x/passwd\0.DIR", 13), victimBytes)},
       damaged},
      {"a newline in a listing's path", "newline.undo", same, {rangeAt(dir / "x/passwd\n.DIR", victimBytes)}, damaged},
      {"a created file naming an empty file of root's", "created.undo", same, {listing, createdAt(dir / "empty")},
       "Refused: " + dir / "empty" + notChanged},
      {"a created file behind a NUL", "created-nul.undo", same, {createdAt(dir / std::string("empty\0.DIR", 10))},
       damaged},
      {"STATUS.DAT at /dev/null", "null.undo", [&](const std::string&) { return statusAt("/dev/null"); }, {listing},
       "Refused: /dev/null" + notChanged},
      {"STATUS.DAT a FIFO of that name", "fifo.undo",
       [&](const std::string&) { return statusAt(dir / "fifo/STATUS.DAT"); }, {listing},
       "Refused: " + dir / "fifo/STATUS.DAT" + notChanged},
      {"STATUS.DAT the journal itself", "self.undo", [&](const std::string& j) { return statusAt(j); }, {listing},
       "Refused: " + dir / "j/self.undo" + notChanged},
      {"STATUS.DAT the journal itself, named so", "STATUS.DAT", [&](const std::string& j) { return statusAt(j); },
       {listing}, "Could not read " + dir / "j/STATUS.DAT" + "; nothing was changed.\n"},
      {"STATUS.DAT relative", "status-relative.undo", [&](const std::string&) { return statusAt("s/bbs/STATUS.DAT"); },
       {listing}, "Refused: the journal is damaged at byte 0; nothing was changed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string journal = dir / ("j/" + c.name);
    writeJournal(journal, c.header(journal), c.changes);
    const Tree all = snapshot(dir.path());
    RunResult r = runUndo({journal});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(snapshot(dir.path()) == all) << "a crafted journal changed a file";
    EXPECT_EQ(fileState(victim), victimBefore);
    EXPECT_TRUE(fileExists(dir / "empty"));
  }
}

// ---- Text, never commands ----------------------------------------------

TEST(ShownText, DosAndHostTextAsTheyReachStandardError) {
  struct Case {
    const char* what;
    std::string bytes, dos, host;
  };
  const Case cases[] = {
      {"plain text", "C:\\BBS\\DATA\\", "C:\\BBS\\DATA\\", "C:\\BBS\\DATA\\"},
      {"an escape sequence", "\x1b]0;t\x07\x1b[2J", "\\x1b]0;t\\x07\\x1b[2J", "\\x1b]0;t\\x07\\x1b[2J"},
      {"newline, return, tab, DEL", "a\nb\rc\td\x7f", "a\\x0ab\\x0dc\\x09d\\x7f", "a\\x0ab\\x0dc\\x09d\\x7f"},
      {"a NUL", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"bytes 0x80 to 0x9F", "\x80\x85\x9b\x9f", "\xc3\x87\xc3\xa0\xc2\xa2\xc6\x92", "\\x80\\x85\\x9b\\x9f"},
      {"C1 controls in UTF-8", "\xc2\x85\xc2\x9b", "\xe2\x94\xac\xc3\xa0\xe2\x94\xac\xc2\xa2", "\\xc2\\x85\\xc2\\x9b"},
      {"U+00A0 and letters in UTF-8", "\xc2\xa0\xc3\xa9", "\xe2\x94\xac\xc3\xa1\xe2\x94\x9c\xe2\x8c\x90",
       "\xc2\xa0\xc3\xa9"},
      {"a truncated sequence", "\xe2\x82z", "\xce\x93\xc3\xa9z", "\\xe2\\x82z"},
      {"an overlong form", "\xc0\xaf", "\xe2\x94\x94\xc2\xbb", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\xcf\x86\xc3\xa1\xc3\x87", "\\xed\\xa0\\x80"},
      {"a four-byte letter", "\xf0\x9f\x98\x80", "\xe2\x89\xa1\xc6\x92\xc3\xbf\xc3\x87", "\xf0\x9f\x98\x80"},
      {"0xFF", "\xff", "\xc2\xa0", "\\xff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visible(shownDosText(c.bytes)), visible(c.dos)) << c.what;
    EXPECT_EQ(visible(shownHostText(c.bytes)), visible(c.host)) << c.what;
  }
}

// Stored paths and names with control bytes, read back from standard
// error byte for byte.
TEST(ShownText, StoredPathsReachStandardErrorAsText) {
  TempDir dir;
  ASSERT_EQ(runProgram(kSampleTool, {dir / "s"}, {}).status, 0);
  const std::string bbs = dir / "s/bbs";
  const Bytes status = readBytes(bbs + "/STATUS.DAT");
  struct Case {
    const char* what;
    std::string dataDir;  // STATUS.DAT's data folder; empty: the sample's
    Env env;
    std::string err;
  };
  // The title, a cleared screen and a forged line, as a terminal would
  // take them.
  const std::string forged = "\x1b]0;t\x07\x1b[2J\nquorel: all files repaired";
  const std::string forgedShown = "\\x1b]0;t\\x07\\x1b[2J\\x0aquorel: all files repaired";
  const std::string odd = "\x9b\x85\xc2\x85\x7f\xff";
  const std::string oddDos = "\xc2\xa2\xc3\xa0\xe2\x94\xac\xc3\xa0\\x7f\xc2\xa0";
  const std::string oddHost = "\\x9b\\x85\\xc2\\x85\\x7f\\xff";
  const std::string hostFolder = dir / ("h" + forged + odd + "\xc3\xa9");
  const std::string hostShown = dir / ("h" + forgedShown + oddHost + "\xc3\xa9");
  makeDirs(hostFolder);
  const std::vector<Case> cases = {
      {"STATUS.DAT's data folder", "C:\\BBS\\" + forged + odd + "\\", {{"BBS", bbs}},
       "quorel: looked for C:\\BBS\\" + forgedShown + oddDos + "\\USER.LST at " + dir / "s/bbs" +
           " (drive C: is " + dir / "s" + ", worked out from BBS=" + bbs + "); no folder " + forgedShown + oddDos +
           " there\n"},
      {"BBS", "", {{"BBS", hostFolder + "/bbs"}},
       "quorel: looked for " + hostShown + "/bbs\\STATUS.DAT at " + hostShown +
           " (from the host's root); no folder bbs there\nquorel: set BBS to the folder that holds STATUS.DAT\n"},
      {"BBS_DRIVE_C", "", {{"BBS", bbs}, {"BBS_DRIVE_C", hostFolder}},
       "quorel: looked for C:\\BBS\\DATA\\USER.LST at " + hostShown + " (drive C: is " + hostShown +
           ", from BBS_DRIVE_C); no folder BBS there\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes s = status;
    if (!c.dataDir.empty()) putLenText(s, 0, c.dataDir);
    writeBytes(bbs + "/STATUS.DAT", s);
    Env env = c.env;
    env["BBS_CONSOLE"] = "cp437";
    RunResult r = runProgram(kQuorel, {"*ALL*", "/U1", "/I"}, env, "/");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(visible(r.err), visible(c.err));
  }
}

// bbs-undo's lines and its list, for journal paths with such bytes (a
// journal path holds no byte below 0x20).
TEST_F(OwnedBbs, BbsUndoShowsJournalPathsAsText) {
  const std::string odd = "\x7f\x9b[2J\xc2\x85\xc2\x9b\xe2\x82\xff\xc3\xa9";
  const std::string oddShown = "\\x7f\\x9b[2J\\xc2\\x85\\xc2\\x9b\\xe2\\x82\\xff\xc3\xa9";
  Change c;
  c.path = data + odd + ".DIR";
  c.offset = 227;
  c.oldBytes = {0x09, 0x00};
  c.newBytes = {0x02, 0x00};
  const std::string journal = dir / "odd.undo";
  writeJournal(journal, header(), {c});
  RunResult list = runUndo({"--list", journal});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(visible(list.out), visible(data + oddShown + ".DIR 227: 0900 -> 0200\n"));
  RunResult undo = runUndo({journal});
  EXPECT_EQ(undo.status, 1);
  EXPECT_EQ(visible(undo.out), visible("Refused: " + data + oddShown + ".DIR is missing; nothing was changed.\n"));
  // STATUS.DAT's path in the header, and the journal's own path.
  JournalHeader h = header();
  h.statusPath = dir / (odd + "/STATUS.DAT");
  writeJournal(dir / "odd-status.undo", h, {c});
  undo = runUndo({dir / "odd-status.undo"});
  EXPECT_EQ(visible(undo.out), visible("Refused: " + dir / (oddShown + "/STATUS.DAT") + " is missing; nothing was changed.\n"));
  undo = runUndo({dir / ("\x1b[2J\n" + odd + ".undo")});
  EXPECT_EQ(undo.status, 1);
  EXPECT_EQ(visible(undo.out), visible("Could not read undo journal " + dir / ("\\x1b[2J\\x0a" + oddShown + ".undo") + "\n"));
  EXPECT_TRUE(snapshot(dir / "s") == before);
}

// A name that is no regular file says so on the "looked for" line.
TEST(NotARegularFile, TheLookedForLineSaysSo) {
  TempDir dir;
  ASSERT_EQ(runProgram(kSampleTool, {dir / "s"}, {}).status, 0);
  const std::string users = dir / "s/bbs/data/USER.LST";
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(users.c_str(), 0644), 0); }},
      {"a link to a device", [&] { ASSERT_EQ(::symlink("/dev/null", users.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    removeTreeAt(users);
    c.second();
    RunResult r = runProgram(kQuorel, {"*ALL*", "/U1", "/I"}, {{"BBS", dir / "s/bbs"}, {"BBS_CONSOLE", "cp437"}}, "/");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quorel: looked for C:\\BBS\\DATA\\USER.LST at " + users + " (drive C: is " + dir / "s" +
                         ", worked out from BBS=" + dir / "s/bbs" + "); not a regular file\n");
    EXPECT_TRUE(endsWith(r.out, "Could not find USER.LST\x1b[0m\n")) << visible(r.out);
  }
}

// ---- bbs-undo in bounded memory ----------------------------------------

// Runs bbs-undo under an address-space limit (0: none): what it said and
// the most memory it held, in KiB.
RunResult runUndoWithin(const std::vector<std::string>& args, rlim_t addressSpace, long* maxRssKiB) {
  Exec x(bbsUndoPath(), args, {});
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    struct rlimit limit = {addressSpace, addressSpace};
    if (addressSpace != 0 && ::setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(x.argv[0], x.argv.data(), x.envp.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  c.out = out[0];
  c.err = err[0];
  pumpUntil(c, "", 300 * 1000);
  if (c.out >= 0 || c.err >= 0) ::kill(c.pid, SIGKILL);
  for (int* fd : {&c.out, &c.err})
    if (*fd >= 0) ::close(*fd);
  int status = 0;
  struct rusage usage = {};
  ::wait4(c.pid, &status, 0, &usage);
  *maxRssKiB = usage.ru_maxrss;
  RunResult r;
  r.out = c.o;
  r.err = c.e;
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

TEST(UndoMemory, ThreeGibibytesOfZerosEndAtOnce) {
  TempDir dir;
  const std::string journal = dir / "zeros.undo";
  const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(3) << 30), 0);  // sparse: no block written
  ::close(fd);
  long rss = 0;
  RunResult r = runUndoWithin({journal}, 0, &rss);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Refused: the journal is damaged at byte 0; nothing was changed.\n");
  EXPECT_LT(rss, 256 * 1024) << "bbs-undo held " << rss << " KiB";
  std::printf("bbs-undo on 3 GiB of zeros held %ld KiB at most\n", rss);
}

TEST(UndoMemory, AJournalTooLargeForTheLimitCannotBeRead) {
#if defined(BBS_TEST_EMULATOR)
  GTEST_SKIP() << "an emulator's own memory counts against the limit";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's shadow memory counts against the limit";
#else
  TempDir dir;
  ASSERT_EQ(runProgram(kSampleTool, {dir / "s"}, {}).status, 0);
  // A message base of 100 MiB of zeros (sparse), and a journal of 200 MiB
  // of ranges over it: 400 ranges of 256 KiB, each old and new.
  const std::string base = dir / "s/bbs/msgs/EMAIL.BRD";
  const size_t kRange = 256 * 1024;
  const int kRanges = 400;
  const int64_t start = 1 << 20;
  {
    const int fd = ::open(base.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(start + static_cast<int64_t>(kRange) * kRanges)), 0);
    ::close(fd);
  }
  JournalHeader h;
  h.program = "Halvorne";
  h.version = "1.10";
  h.dateTime = "2027-01-02 10:00:00";
  h.currentFolder = "/";
  h.statusPath = dir / "s/bbs/STATUS.DAT";
  h.settings.bbsSet = true;
  h.settings.bbs = dir / "s/bbs";
  h.settings.currentFolder = "/";
  const std::string journal = dir / "large.undo";
  JournalWriter w;
  ASSERT_EQ(openUndoJournal(w, journal, h, false), JournalOpen::kOpened);
  const Bytes zeros(kRange, 0), ones(kRange, 1);
  for (int i = 0; i < kRanges; i += 4) {
    JournalRange r[4];
    for (int k = 0; k < 4; ++k)
      r[k] = {start + static_cast<int64_t>(kRange) * (i + k), zeros.data(), ones.data(), kRange};
    ASSERT_TRUE(journalWindow(w, base, r, 4));
  }
  ASSERT_TRUE(journalClose(w, "completed"));
  const Tree tree = snapshot(dir / "s");
  long rss = 0;
  RunResult limited = runUndoWithin({journal}, 64u << 20, &rss);
  EXPECT_EQ(limited.signal, 0) << "bbs-undo died of a signal";
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.out, "Could not read undo journal " + journal + "\n");
  // Without the limit the same journal reads: the base holds the old bytes.
  RunResult free = runUndoWithin({journal}, 0, &rss);
  EXPECT_EQ(free.status, 0) << free.out << free.err;
  EXPECT_EQ(free.out, kNothingToUndo);
  std::printf("bbs-undo on a journal of %d ranges of %zu KiB held %ld KiB at most without a limit\n", kRanges,
              kRange / 1024, rss);
  EXPECT_TRUE(snapshot(dir / "s") == tree);
#endif
}

}  // namespace
