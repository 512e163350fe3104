// What a sysop meets in the second hour: Halvorne's /Unn for the mail of
// deleted users, the undo journal that every real run writes by default,
// quoted variables, and the plain lines on standard error that say what a
// run did and what to do next, the screen unchanged by them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>

#include "tests/screens.h"
#include "tests/test_support.h"

namespace {

// ---- Halvorne /Unn ----------------------------------------------------------

inline std::string msgAssigned(const std::string& name, int number) {
  return "\x1b[17C\x1b[1;34mAssigning message to \x1b[0;34m\"\x1b[1;37m" + name + " #" + std::to_string(number) +
         "\x1b[0;34m\"\x1b[0m\n";
}

const std::string kInvalidUser = "\x1b[0mInvalid user number specified.\n\n";

// A party as /U leaves it: the user's number, and the user's name over the
// start of the name field (length byte and letters; the rest stays).
Bytes withParty(Bytes header, size_t party, const std::string& name, unsigned number) {
  const size_t at = party == 0 ? 8 : 130;
  putLe16(header, at + 1, number);
  header[at + 85] = static_cast<uint8_t>(name.size());
  std::memcpy(header.data() + at + 86, name.data(), name.size());
  return header;
}

// John Doe and Ghost are gone from the user list; John Doe's number 2 is
// Mary Smith's now.  Parties named ALL or with no name stay as they are.
class MessageTree : public ::testing::Test {
 protected:
  void SetUp() override {
    bbs = dir / "bbs";
    data = bbs + "/data/";
    msgs = bbs + "/msgs/";
    writeBytes(bbs + "/STATUS.DAT", statusDat(data, msgs));
    writeBytes(data + "USER.LST", userLst({"^3Sysop", "Mary Smith", "Carol King", "Bob"}));
    writeBytes(data + "BOARDS.DAT", concat({boardRec("Private Mail", "EMAIL"), boardRec("General", "GENERAL")}));
    email1 = message({"John Doe", 2}, {"Mary Smith", 2}, "Hi Mary.");
    email2 = message({"Sysop", 1}, {"Ghost", 9}, "Welcome.");
    general1 = message({"All", 0}, {"", 3}, "To all.");
    general2 = message({"carol king", 3}, {"Nobody", 4}, "");
    writeBytes(msgs + "EMAIL.BRD", concat({email1, email2}));
    writeBytes(msgs + "GENERAL.BRD", concat({general1, general2}));
  }
  RunResult run(const std::vector<std::string>& args) {
    return runProgram(kHalvorne, args, {{"BBS", bbs}, {"BBS_CONSOLE", "cp437"}});
  }
  TempDir dir;
  std::string bbs, data, msgs;
  Bytes email1, email2, general1, general2;
};

TEST_F(MessageTree, DefaultUserAsATable) {
  // Every name not found goes to user 1; the empty one stays.
  const std::string assigned = halvornePreamble() + heading("Private Mail") + msgNotFound(2, "John Doe") +
                               msgAssigned("Sysop", 1) + msgNotFound(3, "Ghost") + msgAssigned("Sysop", 1) + "\n" +
                               heading("General") + msgNotFound(2, "") + msgNotFound(3, "Nobody") +
                               msgAssigned("Sysop", 1) + "\n" + halvorneClosing(3);
  const Tree before = snapshot(dir.path());
  Tree after = before;
  after["bbs/msgs/EMAIL.BRD"] = concat({withParty(email1, 0, "Sysop", 1), withParty(email2, 1, "Sysop", 1)});
  after["bbs/msgs/GENERAL.BRD"] = concat({general1, withParty(general2, 1, "Sysop", 1)});
  const std::string syntax = kClear + banner(false);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string screen, err;
    bool changes;
  } cases[] = {
      {"/U1", {"*ALL*", "/U1"}, 0, assigned, "halvorne: 4 names not found in USER.LST\n", true},
      {"any case, read as Quorel reads it", {"*all*", "/u+1x"}, 0, assigned,
       "halvorne: 4 names not found in USER.LST\n", true},
      {"a user past the end", {"*ALL*", "/U5"}, 1, halvornePreamble() + fatal("User #5 does not exist.\n\n"), "",
       false},
      {"/U0", {"*ALL*", "/U0"}, 1, syntax + kInvalidUser + kHalvorneSyntax, "", false},
      {"/U without a number", {"EMAIL", "/U"}, 1, syntax + kInvalidUser + kHalvorneSyntax, "", false},
      {"/U past 2147483647", {"EMAIL", "/U2147483648"}, 1, syntax + kInvalidUser + kHalvorneSyntax, "", false},
      {"a third argument", {"EMAIL", "/U1", "/U1"}, 1,
       syntax + "Invalid argument specified: /U1\n\n" + kHalvorneSyntax, "", false},
      {"/U first is an area tag", {"/U1", "*ALL*"}, 1, syntax + "Invalid argument specified: *ALL*\n\n" +
       kHalvorneSyntax, "", false},
      {"/U alone is an area tag", {"/U1"}, 1,
       halvornePreamble() + fatal("Could not find area filename \"/U1\" in BOARDS.DAT"),
       "halvorne: the area tags in BOARDS.DAT are: EMAIL, GENERAL\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(visible(r.out), visible(c.screen));
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(snapshot(dir.path()) == (c.changes ? after : before));
    for (const auto& kv : before) writeBytes(dir / kv.first, kv.second);
  }
  // The number is checked as BOARDS.DAT is opened, before whether it could
  // be: a BOARDS.DAT that is not there says the same.
  ::unlink((data + "BOARDS.DAT").c_str());
  RunResult r = run({"*ALL*", "/U5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(visible(r.out), visible(halvornePreamble() + fatal("User #5 does not exist.\n\n")));
  EXPECT_EQ(r.err, "");
}

TEST_F(MessageTree, ASecondRunReassignsNothing) {
  ASSERT_EQ(run({"*ALL*", "/U1"}).status, 0);
  const Tree repaired = snapshot(dir.path());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"*ALL*", "/U1"}, {"*ALL*"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(visible(r.out), visible(halvornePreamble() + heading("Private Mail") + heading("General") +
                                      msgNotFound(2, "") + "\n" + halvorneClosing(0)));
    EXPECT_EQ(r.err, "halvorne: 1 name not found in USER.LST\n");
    EXPECT_TRUE(snapshot(dir.path()) == repaired);
  }
}

// A user nn whose name a lower-numbered user shares: the second run gives
// the messages to that first user, as every lookup by name does.
TEST(HalvorneDefaultUser, ANameSharedWithALowerNumberMovesOnTheSecondRun) {
  TempDir dir;
  const std::string data = dir / "bbs/data/", msgs = dir / "bbs/msgs/";
  writeBytes(dir / "bbs/STATUS.DAT", statusDat(data, msgs));
  writeBytes(data + "USER.LST", userLst({"Sysop", "Mary Smith", "SYSOP"}));
  writeBytes(data + "BOARDS.DAT", boardRec("Local", "LOCAL"));
  writeBytes(msgs + "LOCAL.BRD", message({"Ghost", 7}, {"All", 0}, "x"));
  const Env env = {{"BBS", dir / "bbs"}, {"BBS_CONSOLE", "cp437"}};
  RunResult first = runProgram(kHalvorne, {"LOCAL", "/U3"}, env);
  EXPECT_EQ(visible(first.out), visible(halvornePreamble() + heading("Local") + msgNotFound(2, "Ghost") +
                                        msgAssigned("SYSOP", 3) + "\n" + halvorneClosing(1)));
  RunResult second = runProgram(kHalvorne, {"LOCAL", "/U3"}, env);
  EXPECT_EQ(visible(second.out), visible(halvornePreamble() + heading("Local") + msgReassigned(2, "SYSOP", 3, 1) +
                                         "\n" + halvorneClosing(1)));
  EXPECT_EQ(le16(readBytes(msgs + "LOCAL.BRD"), 8 + 1), 1u);
}

// ---- The undo journal by default -------------------------------------------

// Run as root, the state folder is root's own whatever HOME says; these
// runs go as user 4321 (group 4321, no other groups) then, with a HOME of
// the test's own, and the tree is given to that user.
const uid_t kUser = 4321;
bool asRoot() { return ::geteuid() == 0; }

void giveToUser(const std::string& path) {
  if (asRoot()) {
    ASSERT_EQ(runProgram("/bin/chown", {"-R", "4321:4321", path}, {}).status, 0);
  }
}

RunResult runAsUser(const std::string& program, const std::vector<std::string>& args, const Env& env,
                    const std::string& cwd = "") {
  if (!asRoot()) return runProgram(program, args, env, cwd);
  std::vector<std::string> words = {"--reuid=4321", "--regid=4321", "--clear-groups", "--"};
  for (const std::string& w : programCommand(program, args)) words.push_back(w);
  return runProgram("/usr/bin/setpriv", words, env, cwd);
}

// The names in a folder, sorted; empty when it is not there.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A journal's name "PROGRAM-YYYYMMDD-HHMMSS.undo" (or "-N.undo") with its
// date and time as "STAMP", so a line can be compared whatever the clock.
std::string stamped(std::string s) {
  for (const char* program : {"quorel-", "halvorne-"}) {
    for (size_t at = 0; (at = s.find(program, at)) != std::string::npos;) {
      at += std::strlen(program);
      size_t k = at;
      while (k < s.size() && k - at < 15 && (std::isdigit(static_cast<unsigned char>(s[k])) || (k - at == 8 && s[k] == '-')))
        ++k;
      if (k - at == 15) s.replace(at, 15, "STAMP");
    }
  }
  return s;
}

// The date and time of a journal's name as the journal's lines give it.
std::string whenOf(const std::string& name) {
  const size_t at = name.find('-') + 1;
  return name.substr(at, 4) + "-" + name.substr(at + 4, 2) + "-" + name.substr(at + 6, 2) + " " +
         name.substr(at + 9, 2) + ":" + name.substr(at + 11, 2) + ":" + name.substr(at + 13, 2);
}

// One file area whose listing gives Mary Smith, now user 3, number 8.
class JournalTree : public ::testing::Test {
 protected:
  void SetUp() override {
    bbs = dir / "bbs";
    home = dir / "home";
    writeBytes(bbs + "/STATUS.DAT", statusDat(bbs + "/data/", bbs + "/data/"));
    writeBytes(bbs + "/data/USER.LST", userLst({"Sysop", "John Doe", "Mary Smith"}));
    writeBytes(bbs + "/data/UPLOADS.DAT", fileAreaRec("Utilities", "UTILS"));
    writeBytes(bbs + "/data/UTILS.DIR", kListing);
    makeDirs(home);
    giveToUser(dir.path());
  }
  Env env(Env more = {}) const {
    more["BBS"] = bbs;
    more["BBS_CONSOLE"] = "cp437";
    more["HOME"] = home;
    if (!more.count("BBS_UNDO")) more["BBS_UNDO"] = kUnsetVariable;
    return more;
  }
  std::string state() const { return home + "/.local/state/quorel-halvorne"; }
  const Bytes kListing = concat({listingHeader(1), listingRec("U.ZIP", 8, "Mary Smith")});
  const std::string kRepaired = heading("Utilities #0") + fileReassigned("U.ZIP", "Mary Smith", 8, 3) + "\n";
  TempDir dir;
  std::string bbs, home;
};

TEST_F(JournalTree, MadeInTheStateFolderListedAndUndone) {
  RunResult r = runAsUser(kQuorel, {"*ALL*"}, env());
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> names = namesIn(state());
  ASSERT_EQ(names.size(), 1u);
  const std::string journal = state() + "/" + names[0];
  EXPECT_EQ(stamped(names[0]), "quorel-STAMP.undo");
  EXPECT_EQ(visible(r.out), visible(quorelPreamble() + kRepaired + quorelClosing(1) + "Undo with: bbs-undo " +
                                    journal + "\n"));
  EXPECT_EQ(r.err, "");
  // The folders made for it and the journal are this user's alone.
  for (const std::string& f : {home + "/.local", home + "/.local/state", state()}) EXPECT_EQ(modeOf(f), 0700u) << f;
  EXPECT_EQ(modeOf(journal), 0600u);
  struct stat st;
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, asRoot() ? kUser : ::geteuid());

  // bbs-undo with no argument lists it; it undoes the run; then the list
  // says so.
  const std::string line = names[0] + "  Quorel  " + whenOf(names[0]) + "  " + bbs + "/STATUS.DAT  1 change  ";
  const Env undoEnv = {{"HOME", home}};
  RunResult list = runAsUser(BBS_UNDO_PATH, {}, undoEnv);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, line + "undoable\n");
  RunResult undo = runAsUser(BBS_UNDO_PATH, {journal}, undoEnv);
  EXPECT_EQ(undo.status, 0);
  EXPECT_EQ(undo.out, "Restored 1 range in 1 file; removed 0 created files.\n");
  EXPECT_EQ(readBytes(bbs + "/data/UTILS.DIR"), kListing);
  EXPECT_EQ(runAsUser(BBS_UNDO_PATH, {}, undoEnv).out, line + "undone\n");

  // A Halvorne run beside it: two journals, newest first (the same second:
  // the later name first).
  writeBytes(bbs + "/data/BOARDS.DAT", boardRec("General", "GENERAL"));
  writeBytes(bbs + "/data/GENERAL.BRD", message({"Mary Smith", 1}, {"John Doe", 3}, "x"));
  giveToUser(bbs);
  RunResult h = runAsUser(kHalvorne, {"*ALL*"}, env());
  EXPECT_EQ(h.status, 0) << visible(h.out);
  std::vector<std::string> both = namesIn(state());
  ASSERT_EQ(both.size(), 2u);
  const std::string other = both[0] == names[0] ? both[1] : both[0];
  EXPECT_EQ(stamped(other), "halvorne-STAMP.undo");
  const std::string halvorneLine =
      other + "  Halvorne  " + whenOf(other) + "  " + bbs + "/STATUS.DAT  2 changes  undoable\n";
  const bool halvorneNewer = whenOf(other) > whenOf(names[0]);
  EXPECT_EQ(runAsUser(BBS_UNDO_PATH, {}, undoEnv).out,
            halvorneNewer ? halvorneLine + line + "undone\n" : line + "undone\n" + halvorneLine);
}

// XDG_STATE_HOME is the state folder when it is an absolute path; a
// relative one is passed over for HOME's.
TEST_F(JournalTree, XdgStateHomeWhenAbsolute) {
  const std::string xdg = dir / "xdg";
  makeDirs(xdg);
  giveToUser(xdg);
  RunResult r = runAsUser(kQuorel, {"*ALL*"}, env({{"XDG_STATE_HOME", xdg}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(namesIn(xdg + "/quorel-halvorne").size(), 1u);
  EXPECT_TRUE(namesIn(home).empty());
  writeBytes(bbs + "/data/UTILS.DIR", kListing);
  giveToUser(bbs);
  RunResult relative = runAsUser(kQuorel, {"*ALL*"}, env({{"XDG_STATE_HOME", "xdg"}}), dir.path());
  EXPECT_EQ(relative.status, 0);
  EXPECT_EQ(namesIn(state()).size(), 1u);
}

// A journal's name already taken (a run in the same second) gets -2.
TEST_F(JournalTree, ATakenNameGetsANumber) {
  // Every name of the next few seconds is taken; the clock is UTC for the
  // run and here.
  makeDirs(state());
  ::chmod(state().c_str(), 0700);
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> taken;
  for (int k = -1; k <= 5; ++k) {
    const std::time_t t = now + k;
    struct tm utc;
    ::gmtime_r(&t, &utc);
    char name[64];
    std::strftime(name, sizeof name, "quorel-%Y%m%d-%H%M%S", &utc);
    taken.push_back(name);
    writeBytes(state() + "/" + name + ".undo", text("someone's"));
  }
  giveToUser(home);
  RunResult r = runAsUser(kQuorel, {"*ALL*"}, env({{"TZ", "UTC"}}));
  EXPECT_EQ(r.status, 0) << visible(r.out);
  std::vector<std::string> numbered;
  for (const std::string& n : namesIn(state()))
    if (n.size() > 7 && n.compare(n.size() - 7, 7, "-2.undo") == 0) numbered.push_back(n);
  ASSERT_EQ(numbered.size(), 1u);
  EXPECT_NE(std::find(taken.begin(), taken.end(), numbered[0].substr(0, numbered[0].size() - 7)), taken.end())
      << numbered[0];
  EXPECT_NE(r.out.find("Undo with: bbs-undo " + state() + "/" + numbered[0] + "\n"), std::string::npos);
  for (const std::string& t : taken) EXPECT_EQ(readBytes(state() + "/" + t + ".undo"), text("someone's"));
}

// off and 0 run without a journal; a dry run writes none and makes no
// folder; a run with nothing to change leaves none.
TEST_F(JournalTree, NoneWhenOffInADryRunOrWithNothingToChange) {
  Env dry = env({{"BBS_DRY_RUN", "1"}});
  RunResult d = runAsUser(kQuorel, {"*ALL*"}, dry);
  EXPECT_EQ(d.status, 2);
  EXPECT_EQ(visible(d.out), visible(quorelPreamble() + kRepaired + quorelClosing(1) + "Dry run: no file was changed.\n"));
  EXPECT_TRUE(namesIn(home).empty());
  for (const char* off : {"off", "0"}) {
    writeBytes(bbs + "/data/UTILS.DIR", kListing);
    giveToUser(bbs);
    RunResult r = runAsUser(kQuorel, {"*ALL*"}, env({{"BBS_UNDO", off}}));
    EXPECT_EQ(r.status, 0) << off;
    EXPECT_EQ(visible(r.out), visible(quorelPreamble() + kRepaired + quorelClosing(1))) << off;
    EXPECT_TRUE(namesIn(home).empty()) << off;
  }
  // The listing is repaired now: the next run changes nothing.
  RunResult nothing = runAsUser(kQuorel, {"*ALL*"}, env());
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(visible(nothing.out), visible(quorelPreamble() + heading("Utilities #0") + quorelClosing(0)));
  EXPECT_TRUE(namesIn(state()).empty());
  RunResult list = runAsUser(BBS_UNDO_PATH, {}, {{"HOME", home}});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "No undo journals in " + state() + "/\n");
}

// A state folder that cannot be made, or is not this user's alone: the
// run ends before any change, and standard error says what to set; a
// dry run finds the same.
TEST_F(JournalTree, AStateFolderThatCannotBeHad) {
  const std::string hint = "quorel: set BBS_UNDO=FILE to write it elsewhere, or BBS_UNDO=off to run without one\n";
  struct Case {
    const char* what;
    std::function<void()> prepare;
  } cases[] = {
      {"HOME is a file", [&] { removeTreeAt(home); writeBytes(home, text("x")); }},
      {"the folder is writable by others", [&] { makeDirs(state()); ::chmod(state().c_str(), 0777); }},
      {"the folder is a file", [&] { makeDirs(home + "/.local/state"); writeBytes(state(), text("x")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeTreeAt(home);
    makeDirs(home);
    c.prepare();
    giveToUser(home);
    const Tree before = snapshot(bbs);
    for (bool dry : {false, true}) {
      RunResult r = runAsUser(kQuorel, {"*ALL*"}, dry ? env({{"BBS_DRY_RUN", "1"}}) : env());
      EXPECT_EQ(r.status, 1) << dry;
      EXPECT_EQ(visible(stamped(r.out)),
                visible(quorelPreamble() +
                        fatal("Could not write undo journal " + state() + "/quorel-STAMP.undo") +
                        (dry ? "Dry run: no file was changed.\n" : "")))
          << dry;
      EXPECT_EQ(r.err, hint) << dry;
      EXPECT_TRUE(snapshot(bbs) == before);
    }
  }
}

// Run as root, the journal goes into root's own home from the password
// database, whatever HOME and XDG_STATE_HOME say.  Every journal this
// test makes there is removed again.
TEST_F(JournalTree, AsRootTheStateFolderIsRootsOwn) {
  if (!asRoot()) GTEST_SKIP() << "not root";
  std::string rootHome;
  {
    struct stat st;
    // The password database's home of uid 0 (getent reads it as the
    // programs do).
    RunResult g = runProgram("/usr/bin/getent", {"passwd", "0"}, {});
    ASSERT_EQ(g.status, 0);
    std::vector<std::string> fields;
    std::string f;
    for (char ch : g.out) {
      if (ch == ':' || ch == '\n') {
        fields.push_back(f);
        f.clear();
      } else {
        f += ch;
      }
    }
    ASSERT_GE(fields.size(), 6u);
    rootHome = fields[5];
    ASSERT_EQ(::stat(rootHome.c_str(), &st), 0);
  }
  const std::string rootState = rootHome + "/.local/state/quorel-halvorne";
  // What is there before, folders included, so that only what the run
  // makes is removed.
  std::vector<std::string> missing;
  for (const std::string& f : {rootHome + "/.local", rootHome + "/.local/state", rootState})
    if (::access(f.c_str(), F_OK) != 0) missing.push_back(f);
  const std::vector<std::string> before = namesIn(rootState);
  const std::string xdg = dir / "xdg";
  makeDirs(xdg);
  RunResult r = runProgram(kQuorel, {"*ALL*"}, env({{"XDG_STATE_HOME", xdg}}));
  std::vector<std::string> made;
  for (const std::string& n : namesIn(rootState))
    if (std::find(before.begin(), before.end(), n) == before.end()) made.push_back(n);
  for (const std::string& n : made) ::unlink((rootState + "/" + n).c_str());
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::rmdir(it->c_str());
  EXPECT_EQ(r.status, 0) << visible(r.out);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(stamped(made[0]), "quorel-STAMP.undo");
  EXPECT_NE(r.out.find("Undo with: bbs-undo " + rootState + "/" + made[0] + "\n"), std::string::npos);
  EXPECT_TRUE(namesIn(xdg).empty());
  EXPECT_TRUE(namesIn(home).empty());
}

}  // namespace
