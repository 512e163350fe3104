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

#ifndef _WIN32  // users, modes and host paths of POSIX; Windows: windows_test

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
  // This run's journal: new, and naming this BBS (other runs may write
  // into the same folder meanwhile).
  std::vector<std::string> made;
  for (const std::string& n : namesIn(rootState)) {
    if (std::find(before.begin(), before.end(), n) != before.end()) continue;
    const Bytes b = readBytes(rootState + "/" + n);
    if (std::string(b.begin(), b.end()).find(bbs + "/STATUS.DAT") != std::string::npos) made.push_back(n);
  }
  for (const std::string& n : made) ::unlink((rootState + "/" + n).c_str());
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::rmdir(it->c_str());
  EXPECT_EQ(r.status, 0) << visible(r.out);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(stamped(made[0]), "quorel-STAMP.undo");
  EXPECT_NE(r.out.find("Undo with: bbs-undo " + rootState + "/" + made[0] + "\n"), std::string::npos);
  EXPECT_TRUE(namesIn(xdg).empty());
  EXPECT_TRUE(namesIn(home).empty());
}

// Two runs over the same bytes: the earlier journal is refused while the
// later run's bytes are there, with the line that says which to undo
// first; newest first, both undo.
TEST(UndoOrder, ALaterRunsJournalComesFirst) {
  TempDir dir;
  const std::string data = dir / "bbs/data/";
  const Bytes listing = concat({listingHeader(1), listingRec("U.ZIP", 8, "Mary Smith")});
  writeBytes(dir / "bbs/STATUS.DAT", statusDat(data));
  writeBytes(data + "USER.LST", userLst({"Sysop", "John Doe", "Mary Smith"}));
  writeBytes(data + "UPLOADS.DAT", fileAreaRec("Utilities", "UTILS"));
  writeBytes(data + "UTILS.DIR", listing);
  const Env env = {{"BBS", dir / "bbs"}, {"BBS_CONSOLE", "cp437"}};
  Env first = env, second = env;
  first["BBS_UNDO"] = dir / "first.undo";
  second["BBS_UNDO"] = dir / "second.undo";
  ASSERT_EQ(runProgram(kQuorel, {"*ALL*"}, first).status, 0);
  // The user list packed again: Mary Smith is user 2 now.
  writeBytes(data + "USER.LST", userLst({"Sysop", "Mary Smith"}));
  ASSERT_EQ(runProgram(kQuorel, {"*ALL*"}, second).status, 0);
  RunResult refused = runProgram(BBS_UNDO_PATH, {dir / "first.undo"}, {});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "Refused: " + data + "UTILS.DIR holds other bytes at offset 227; nothing was changed.\n"
                         "A later repair over the same files? Undo its journal first (the newest first), then this "
                         "one.\n");
  EXPECT_EQ(le16(readBytes(data + "UTILS.DIR"), 146 + 81), 2u);
  EXPECT_EQ(runProgram(BBS_UNDO_PATH, {dir / "second.undo"}, {}).status, 0);
  EXPECT_EQ(runProgram(BBS_UNDO_PATH, {dir / "first.undo"}, {}).status, 0);
  EXPECT_EQ(readBytes(data + "UTILS.DIR"), listing);
}

// ---- Quotes, small drive letters, relative journals -------------------------

// One surrounding pair of double quotes is dropped from BBS, BBS_DRIVE_X
// and BBS_UNDO (one pair only, and only a pair); BBS_DRIVE_x maps as
// BBS_DRIVE_X does, the capital winning when both are set; a relative
// BBS_UNDO is named by its absolute path.
TEST(Variables, QuotesSmallLettersAndRelativeJournals) {
  TempDir dir;
  const std::string root = dir / "dos";
  const Bytes listing = concat({listingHeader(1), listingRec("U.ZIP", 8, "Mary Smith")});
  writeBytes(root + "/BBS/STATUS.DAT", statusDat("C:\\BBS\\DATA\\"));
  writeBytes(root + "/BBS/DATA/USER.LST", userLst({"Sysop", "John Doe", "Mary Smith"}));
  writeBytes(root + "/BBS/DATA/UPLOADS.DAT", fileAreaRec("Utilities", "UTILS"));
  makeDirs(dir / "elsewhere");
  const std::string repaired = quorelPreamble() + heading("Utilities #0") +
                               fileReassigned("U.ZIP", "Mary Smith", 8, 3) + "\n" + quorelClosing(1);
  const std::string q = "\"";
  struct Case {
    const char* what;
    Env env;
    std::string cwd;
    int status;
    std::string undoWith;  // the journal "Undo with" names, if any
  } cases[] = {
      {"BBS quoted", {{"BBS", q + root + "/BBS" + q}}, "", 0, ""},
      {"BBS a DOS path, BBS_DRIVE_C quoted", {{"BBS", q + "C:\\BBS" + q}, {"BBS_DRIVE_C", q + root + q}}, "", 0, ""},
      {"BBS_DRIVE_c", {{"BBS", "C:\\BBS"}, {"BBS_DRIVE_c", root}}, "", 0, ""},
      {"BBS_DRIVE_C wins over BBS_DRIVE_c",
       {{"BBS", "C:\\BBS"}, {"BBS_DRIVE_C", dir / "elsewhere"}, {"BBS_DRIVE_c", root}}, "", 1, ""},
      {"BBS_UNDO quoted", {{"BBS", root + "/BBS"}, {"BBS_UNDO", q + dir / "q1.undo" + q}}, "", 0, dir / "q1.undo"},
      {"BBS_UNDO quoted off", {{"BBS", root + "/BBS"}, {"BBS_UNDO", q + "off" + q}}, "", 0, ""},
      {"BBS_UNDO relative", {{"BBS", root + "/BBS"}, {"BBS_UNDO", "q2.undo"}}, dir.path(), 0, dir / "q2.undo"},
      {"BBS_UNDO with a blank", {{"BBS", root + "/BBS"}, {"BBS_UNDO", dir / "q 3.undo"}}, "", 0, dir / "q 3.undo"},
      {"two pairs of quotes", {{"BBS", q + q + root + "/BBS" + q + q}}, "", 1, ""},
      {"a quote on one side", {{"BBS", q + root + "/BBS"}}, "", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(root + "/BBS/DATA/UTILS.DIR", listing);
    Env env = c.env;
    env["BBS_CONSOLE"] = "cp437";
    RunResult r = runProgram(kQuorel, {"*ALL*"}, env, c.cwd);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      const bool blank = c.undoWith.find(' ') != std::string::npos;
      const std::string named = blank ? q + c.undoWith + q : c.undoWith;
      EXPECT_EQ(visible(r.out), visible(repaired + (c.undoWith.empty() ? "" : "Undo with: bbs-undo " + named + "\n")));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(le16(readBytes(root + "/BBS/DATA/UTILS.DIR"), 146 + 81), 3u);
      if (!c.undoWith.empty()) {
        EXPECT_TRUE(fileExists(c.undoWith));
      }
    } else {
      EXPECT_EQ(readBytes(root + "/BBS/DATA/UTILS.DIR"), listing);
    }
  }
  // The "looked for" line names the variable as it was set.
  RunResult r = runProgram(kQuorel, {"*ALL*"}, {{"BBS", "C:\\BBS"}, {"BBS_DRIVE_c", dir / "elsewhere"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(drive C: is " + dir / "elsewhere" + ", from BBS_DRIVE_c); no folder BBS there\n"),
            std::string::npos)
      << r.err;
}

#endif  // !_WIN32

// ---- The hints and the summary lines ----------------------------------------

// A small BBS: users Sysop, John Doe, Mary Smith; file areas UTILS and
// GAMES; message areas EMAIL and GENERAL.
class HintTree : public ::testing::Test {
 protected:
  void SetUp() override {
    bbs = dir / "bbs";
    data = bbs + "/data/";
    writeBytes(bbs + "/STATUS.DAT", statusDat(data, data));
    writeBytes(data + "USER.LST", userLst({"Sysop", "John Doe", "Mary Smith"}));
    writeBytes(data + "UPLOADS.DAT", concat({fileAreaRec("Utilities", "UTILS"), fileAreaRec("Games", "GAMES")}));
    writeBytes(data + "UTILS.DIR", listingHeader(0));
    writeBytes(data + "GAMES.DIR", listingHeader(0));
    writeBytes(data + "BOARDS.DAT", concat({boardRec("Private Mail", "EMAIL"), boardRec("General", "GENERAL")}));
    writeBytes(data + "EMAIL.BRD", {});
    writeBytes(data + "GENERAL.BRD", {});
    makeDirs(dir / "work");
    writeBytes(dir / "work/INSTALL.TXT", text("x"));
    writeBytes(dir / "work/README.TXT", text("x"));
  }
  RunResult run(const char* program, const std::vector<std::string>& args, Env env = {}) {
    env["BBS"] = bbs;
    env["BBS_CONSOLE"] = "cp437";
    return runProgram(program, args, env, dir / "work");
  }
  TempDir dir;
  std::string bbs, data;
};

// What to do next, after the screen's last output; the screen is what it
// always was.
TEST_F(HintTree, HintsAsATable) {
  const std::string quote = ": the shell put the names of files in place of *ALL*; quote it: ";
  struct Case {
    const char* what;
    bool quorel;
    std::vector<std::string> args;
    std::function<void()> prepare;
    std::string screen, err;
  } cases[] = {
      {"an area by its name", true, {"Utilities"}, [] {},
       quorelPreamble() + fatal("Could not find area \"Utilities\""),
       "quorel: the area tags in UPLOADS.DAT are: UTILS, GAMES\n"},
      {"*ALL* made into one file's name", true, {"INSTALL.TXT"}, [] {},
       quorelPreamble() + fatal("Could not find area \"INSTALL.TXT\""),
       "quorel: the area tags in UPLOADS.DAT are: UTILS, GAMES\nquorel: INSTALL.TXT is a file in the current folder" +
           quote + "quorel \"*ALL*\"\n"},
      {"*ALL* made into two", true, {"INSTALL.TXT", "README.TXT"}, [] {},
       kClear + banner(true) + "\x1b[0mInvalid argument specified: README.TXT\n\n" + kQuorelSyntax,
       "quorel: README.TXT is a file in the current folder" + quote + "quorel \"*ALL*\"\n"},
      {"Halvorne: an area by its name", false, {"Private Mail"}, [] {},
       halvornePreamble() + fatal("Could not find area filename \"Private Mail\" in BOARDS.DAT"),
       "halvorne: the area tags in BOARDS.DAT are: EMAIL, GENERAL\n"},
      {"Halvorne: *ALL* made into one file's name", false, {"README.TXT"}, [] {},
       halvornePreamble() + fatal("Could not find area filename \"README.TXT\" in BOARDS.DAT"),
       "halvorne: the area tags in BOARDS.DAT are: EMAIL, GENERAL\nhalvorne: README.TXT is a file in the current "
       "folder" + quote + "halvorne \"*ALL*\"\n"},
      {"Halvorne: *ALL* made into two", false, {"INSTALL.TXT", "README.TXT"}, [] {},
       kClear + banner(false) + "Invalid argument specified: README.TXT\n\n" + kHalvorneSyntax,
       "halvorne: README.TXT is a file in the current folder" + quote + "halvorne \"*ALL*\"\n"},
      {"22 areas, one with a control byte", true, {"X"},
       [this] {
         Bytes list;
         for (int i = 0; i < 22; ++i) list = concat({list, fileAreaRec("A", i == 1 ? "B\x01" "D" : "T" + std::to_string(i))});
         writeBytes(data + "UPLOADS.DAT", list);
       },
       quorelPreamble() + fatal("Could not find area \"X\""),
       "quorel: the area tags in UPLOADS.DAT are: T0, B\\x01D, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11, T12, T13, "
       "T14, T15, T16, T17, T18, T19, ...\n"},
      {"an empty area list", true, {"UTILS"}, [this] { writeBytes(data + "UPLOADS.DAT", Bytes(100, 1)); },
       quorelPreamble() + fatal("Could not find area \"UTILS\""), "quorel: UPLOADS.DAT holds no area\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    RunResult r = run(c.quorel ? kQuorel : kHalvorne, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(visible(r.out), visible(c.screen));
    EXPECT_EQ(r.err, c.err);
    SetUp();
  }
}

#ifndef _WIN32  // host paths of POSIX in the lines
// STATUS.DAT not found: where to point BBS, with up to three folders two
// levels below the one looked in that hold one (in any case of a to z).
TEST(StatusHint, TheFoldersBelowThatHoldOne) {
  TempDir dir;
  const std::string r = dir.path();
  for (const char* f : {"a/BBS/STATUS.DAT", "b/status.dat", "c/STATUS.DAT", "e/STATUS.DAT", "f/g/h/STATUS.DAT"})
    writeBytes(r + "/" + f, statusDat("C:\\BBS\\DATA\\"));
  makeDirs(r + "/d/STATUS.DAT");  // a folder, not the file
  makeDirs(r + "/none");
  const std::string screen = quorelPreamble().substr(0, quorelPreamble().find("\x1b[8;22H")) + firstMarkerOnly(22) +
                             fatal("\n\n\nCould not open STATUS.DAT");
  struct Case {
    const char* what;
    Env env;
    std::string cwd, err;
  } cases[] = {
      {"BBS unset", {}, r,
       "quorel: looked for STATUS.DAT at STATUS.DAT (from the current folder " + r + ")\n"
       "quorel: set BBS to the folder that holds STATUS.DAT; there is one in " + r + "/a/BBS, " + r + "/b, " + r +
           "/c\n"},
      {"BBS one folder too high", {{"BBS", r + "/a"}}, "",
       "quorel: looked for " + r + "/a\\STATUS.DAT at " + r + "/a/STATUS.DAT (from the host's root)\n"
       "quorel: set BBS to the folder that holds STATUS.DAT; there is one in " + r + "/a/BBS\n"},
      {"none below", {{"BBS", r + "/none"}}, "",
       "quorel: looked for " + r + "/none\\STATUS.DAT at " + r + "/none/STATUS.DAT (from the host's root)\n"
       "quorel: set BBS to the folder that holds STATUS.DAT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = c.env;
    env["BBS_CONSOLE"] = "cp437";
    RunResult run = runProgram(kQuorel, {"*ALL*"}, env, c.cwd);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(visible(run.out), visible(screen));
    EXPECT_EQ(run.err, c.err);
  }
}

#endif  // !_WIN32

// What a run did that the screen does not show, a few plain lines at
// every ending: created files, cleared anonymous flags, names not found
// (and whether their numbers now belong to others).
TEST_F(HintTree, SummaryLinesAsATable) {
  const Bytes sds = listingRec("SDS.ZIP", 2, "Software Distribution System");
  struct Case {
    const char* what;
    bool quorel;
    std::vector<std::string> args;
    bool dry;
    std::function<void()> prepare;
    int status;
    std::string screen, err;
  } cases[] = {
      {"nothing to say", true, {"*ALL*"}, false, [] {}, 0,
       quorelPreamble() + heading("Utilities #0") + heading("Games #1") + quorelClosing(0), ""},
      {"a created listing", true, {"*ALL*"}, false, [this] { ::unlink((data + "GAMES.DIR").c_str()); }, 0,
       quorelPreamble() + heading("Utilities #0") + heading("Games #1") + quorelClosing(0),
       "quorel: created " + data + "GAMES.DIR (empty)\n"},
      {"a created listing, dry", true, {"*ALL*"}, true, [this] { ::unlink((data + "GAMES.DIR").c_str()); }, 2,
       quorelPreamble() + heading("Utilities #0") + heading("Games #1") + quorelClosing(0) +
           "Dry run: no file was changed.\n",
       "quorel: would create " + data + "GAMES.DIR (empty)\n"},
      {"one name, its number no one's", true, {"UTILS"}, false,
       [this] { writeBytes(data + "UTILS.DIR", concat({listingHeader(1), listingRec("A.ZIP", 0, "Ghost")})); }, 0,
       quorelPreamble() + heading("Utilities #0") + fileNotFound("A.ZIP", "Ghost") + "\n" + quorelClosing(0),
       "quorel: 1 name not found in USER.LST\n"},
      {"one name, its number another's", true, {"UTILS"}, false,
       [this] { writeBytes(data + "UTILS.DIR", concat({listingHeader(1), listingRec("A.ZIP", 3, "Ghost")})); }, 0,
       quorelPreamble() + heading("Utilities #0") + fileNotFound("A.ZIP", "Ghost") + "\n" + quorelClosing(0),
       "quorel: 1 name not found in USER.LST; it keeps a number that now belongs to another user (/Unn gives it "
       "to user nn)\n"},
      {"three names, one keeping another's", true, {"UTILS"}, false,
       [this] {
         writeBytes(data + "UTILS.DIR", concat({listingHeader(3), listingRec("A.ZIP", 3, "Ghost"),
                                                listingRec("B.ZIP", 4, "Ghost"), listingRec("C.ZIP", 0, "Ghost")}));
       },
       0,
       quorelPreamble() + heading("Utilities #0") + fileNotFound("A.ZIP", "Ghost") + fileNotFound("B.ZIP", "Ghost") +
           fileNotFound("C.ZIP", "Ghost") + "\n" + quorelClosing(0),
       "quorel: 3 names not found in USER.LST; 1 of them keeps a number that now belongs to another user (/Unn "
       "gives it to user nn)\n"},
      {"/I passes over, without /I counted", true, {"UTILS"}, false,
       [&] {
         writeBytes(data + "UTILS.DIR", concat({listingHeader(2), listingRec("A.ZIP", 3, "Ghost"), sds}));
       },
       0,
       quorelPreamble() + heading("Utilities #0") + fileNotFound("A.ZIP", "Ghost") +
           fileNotFound("SDS.ZIP", "Software Distribution System") + "\n" + quorelClosing(0),
       "quorel: 2 names not found in USER.LST; 2 of them keep numbers that now belong to other users (/Unn gives "
       "them to user nn)\n"},
      {"/I", true, {"UTILS", "/I"}, false,
       [&] {
         writeBytes(data + "UTILS.DIR", concat({listingHeader(2), listingRec("A.ZIP", 3, "Ghost"), sds}));
       },
       0,
       quorelPreamble() + heading("Utilities #0") + fileNotFound("A.ZIP", "Ghost") + fileSkipped("SDS.ZIP") + "\n" +
           quorelClosing(0),
       "quorel: 1 name not found in USER.LST; it keeps a number that now belongs to another user (/Unn gives it "
       "to user nn)\n"},
      {"/U: only the count", true, {"UTILS", "/U1"}, false,
       [this] { writeBytes(data + "UTILS.DIR", concat({listingHeader(1), listingRec("A.ZIP", 3, "Ghost")})); }, 0,
       quorelPreamble() + heading("Utilities #0") + fileNotFound("A.ZIP", "Ghost") + fileAssigned("Sysop", 1) + "\n" +
           quorelClosing(1),
       "quorel: 1 name not found in USER.LST\n"},
      {"one anonymous message cleared", false, {"EMAIL"}, false,
       [this] { writeBytes(data + "EMAIL.BRD", message({"Sysop", 1, 1}, {"John Doe", 2}, "x")); }, 0,
       halvornePreamble() + heading("Private Mail") + halvorneClosing(0),
       "halvorne: cleared the anonymous status of 1 message in EMAIL\n"},
      {"only flags to clear, dry", false, {"*ALL*"}, true,
       [this] {
         writeBytes(data + "EMAIL.BRD", concat({message({"Sysop", 1, 1}, {"John Doe", 2}, "x"),
                                                message({"Sysop", 1}, {"John Doe", 2, 4}, "y")}));
       },
       2, halvornePreamble() + heading("Private Mail") + heading("General") + halvorneClosing(0) +
              "Dry run: no file was changed.\n",
       "halvorne: would clear the anonymous status of 2 messages in EMAIL\n"},
#ifndef _WIN32  // a host path in the line
      {"up to a fatal message", true, {"*ALL*"}, false,
       [this] {
         ::unlink((data + "UTILS.DIR").c_str());
         writeBytes(data + "UPLOADS.DAT",
                    concat({fileAreaRec("Utilities", "UTILS"), fileAreaRec("Games", "GAMES", dir / "gone/", 4)}));
       },
       1, quorelPreamble() + heading("Utilities #0") + heading("Games #1") + fatal("Could not open " + dir / "gone/GAMES.DIR"),
       "quorel: looked for " + dir / "gone/GAMES.DIR at " + dir.path() + " (from the host's root); no folder gone "
       "there\nquorel: created " + data + "UTILS.DIR (empty)\n"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    Env env;
    if (c.dry) env["BBS_DRY_RUN"] = "1";
    RunResult r = run(c.quorel ? kQuorel : kHalvorne, c.args, env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(visible(r.out), visible(c.screen));
    EXPECT_EQ(r.err, c.err);
    SetUp();
  }
}

// --help: the syntax screen as it always was, then the variables, /Unn
// and the manual page; make_sample_bbs --help prints its usage and makes
// no folder.
TEST(Help, PlainLinesAfterTheSyntaxScreen) {
  RunResult q = runProgram(kQuorel, {"--help"}, {{"BBS_CONSOLE", "cp437"}});
  EXPECT_EQ(q.status, 0);
  EXPECT_EQ(visible(q.out), visible(kClear + banner(true) + kQuorelSyntax + helpLines(true)));
  RunResult h = runProgram(kHalvorne, {"--help"}, {{"BBS_CONSOLE", "cp437"}});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(visible(h.out), visible(kClear + banner(false) + kHalvorneSyntax + helpLines(false)));
  for (const char* v : {"BBS ", "BBS_DRIVE_X", "BBS_CONSOLE", "BBS_DRY_RUN", "BBS_UNDO", "BBS_FORCE"})
    EXPECT_NE(h.out.find(std::string("\n  ") + v), std::string::npos) << v;
  TempDir dir;
  // (Line ends as the C runtime writes them: CRLF on Windows.)
  auto lines = [](std::string t) {
    t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
    return t;
  };
  RunResult s = runProgram(kSampleTool, {"--help"}, {}, dir.path());
  s.out = lines(s.out);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out.compare(0, 27, "Usage: make_sample_bbs DIR\n"), 0) << s.out;
  EXPECT_EQ(s.err, "");
  EXPECT_TRUE(namesIn(dir.path()).empty());
  RunResult wrong = runProgram(kSampleTool, {"--users"}, {}, dir.path());
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(lines(wrong.err), s.out);
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

}  // namespace
