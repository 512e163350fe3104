// Halvorne end to end: its command line, and the repair of message headers
// on trees laid out from the record offsets.
#include <gtest/gtest.h>

#include "tests/repair_checks.h"
#include "tests/screens.h"
#include "tests/test_support.h"

namespace {


// Each refused line ends with status 1 and the same screen: the banner, the case's message, then
// the syntax. With no argument the message is empty. With several bad words only the first is
// named, so A B C complains of B alone. The last two cases show that the /U prefix is taken in
// either letter case, and that 0 is refused like a non-number.
TEST(HalvorneArguments, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, ""},
      {{"GENERAL", "*ALL*"}, "Invalid argument specified: *ALL*\n\n"},
      {{"*ALL*", "*all*"}, "Invalid argument specified: *all*\n\n"},
      {{"A", "B", "C"}, "Invalid argument specified: B\n\n"},
      {{"A", "/U1", "C"}, "Invalid argument specified: C\n\n"},
      {{"A", "/U1", "/U2"}, "Invalid argument specified: /U2\n\n"},
      {{"A", "/Ux"}, "\x1b[0mInvalid user number specified.\n\n"},
      {{"A", "/u0"}, "\x1b[0mInvalid user number specified.\n\n"},
  };
  for (const Case& c : cases) {
    RunResult r = runProgram(kHalvorne, c.args, {{"BBS_CONSOLE", "cp437"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(visible(r.out), visible(kClear + banner(false) + c.message + kHalvorneSyntax));
  }
}

class HalvorneTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The paths come first because STATUS.DAT is built from them. Both folders keep their trailing
    // slash, so tests can append a file name directly.
    bbs = dir / "bbs";
    data = bbs + "/data/";
    msgs = bbs + "/msgs/";
    writeBytes(bbs + "/STATUS.DAT", statusDat(data, msgs));
    // A user's number is the position in this list, counted from 1: Sysop 1, John Doe 2, Mary
    // Smith 3, Bob 4. The expected repairs below depend on this order. The ^3 before Sysop must
    // not stop a header naming "sysop" from matching user 1.
    writeBytes(data + "USER.LST", userLst({"^3Sysop", "John Doe", "Mary Smith", "Bob"}));
  }
  RunResult run(const std::vector<std::string>& args) {
    return runProgram(kHalvorne, args, {{"BBS", bbs}, {"BBS_CONSOLE", "cp437"}});
  }
  TempDir dir;
  std::string bbs, data, msgs;
};

// Only *ALL* with its stars means every area. Other single words are looked up as area names, even
// ones starting with a slash, and local2 shows that a name merely beginning with LOCAL is no
// match.
TEST_F(HalvorneTree, ArgumentsThatAreTags) {
  writeBytes(data + "BOARDS.DAT", boardRec("Local", "LOCAL"));
  for (const char* tag : {"ALL", "/X", "local2"}) {
    RunResult r = run({tag});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(visible(r.out), visible(halvornePreamble() + fatal(std::string("Could not find area filename \"") +
                                                                 tag + "\" in BOARDS.DAT")));
  }
}

TEST_F(HalvorneTree, RepairsEveryLocalAreaThenFindsNothingMore) {
  writeBytes(data + "BOARDS.DAT",
             concat({boardRec("Private Mail", "EMAIL"), boardRec("General", "GENERAL"), boardRec("News", "NEWS", 1),
                     boardRec("Empty", "EMPTY"), boardRec("Missing", "MISSING"), boardRec("Partial", "PARTIAL"),
                     boardRec("Past End", "PASTEND")}));
  // The first message has one wrong number, John Doe 5 instead of 2. The second addresses everyone
  // at both ends, so its numbers stay, yet its anonymity flags must still be cleared.
  writeBytes(msgs + "EMAIL.BRD", concat({message({"John Doe", 5, 1}, {"Sysop", 1, 1}, "Hello there.\r\n"),
                                          message({"All", 0, 2}, {"all", 9, 1}, "To everyone.")}));
  // The 700-byte text needs both bytes of the length field, putting the second header at 344 + 700
  // = 1044. Ghost and the empty name are not in USER.LST, so they are reported and left alone; BOB
  // already has number 4.
  writeBytes(msgs + "GENERAL.BRD",
             concat({message({"Mary Smith", 9}, {"sysop", 0xFFFF}, std::string(700, 't')),
                     message({"Ghost", 4}, {"", 2}, ""), message({"aLL", 3}, {"BOB", 4}, "ok")}));
  // Mary Smith's number is wrong here on purpose: if the run entered this area of type 1, the file
  // would change.
  writeBytes(msgs + "NEWS.BRD", message({"Mary Smith", 1}, {"All", 0}, "far away"));
  writeBytes(msgs + "EMPTY.BRD", {});
  // After the one message of 345 bytes come 100 bytes, too few for a 344-byte header; they must be
  // kept as they are.
  writeBytes(msgs + "PARTIAL.BRD", concat({message({"Bob", 1}, {"All", 0}, "x"), Bytes(100, 0x33)}));
  // The header claims 60000 bytes of text but 10 follow. It is still repaired, and the walk ends
  // there without an error.
  writeBytes(msgs + "PASTEND.BRD", concat({messageHeader(60000, {"John Doe", 7}, {"ALL", 0}), Bytes(10, 'z')}));
  const Tree before = snapshot(dir.path());

  RunResult r = run({"*ALL*"});
  EXPECT_EQ(r.status, 0);
  std::string want = halvornePreamble();
  want += heading("Private Mail") + msgReassigned(2, "John Doe", 5, 2) + "\n";
  want += heading("General") + msgReassigned(2, "Mary Smith", 9, 3) + msgReassigned(2, "sysop", 65535, 1) +
          msgNotFound(3, "Ghost") + msgNotFound(3, "") + "\n";
  want += heading("Empty");
  want += heading("Missing");
  want += heading("Partial") + msgReassigned(2, "Bob", 1, 4) + "\n";
  want += heading("Past End") + msgReassigned(2, "John Doe", 7, 2) + "\n";
  // Five numbers change: one in Private Mail, two in General, one each in Partial and Past End.
  // Names not found are not counted.
  want += halvorneClosing(5);
  EXPECT_EQ(visible(r.out), visible(want));

  Tree after = snapshot(dir.path());
  Bytes email = before.at("bbs/msgs/EMAIL.BRD");
  putLe16(email, 8 + 1, 2);
  email[8] = 0;
  email[130] = 0;
  // The first text, "Hello there." with its line end, is 14 bytes long, so the second header
  // starts at 358.
  size_t second = 344 + 14;
  email[second + 8] = 0;
  email[second + 130] = 0;
  EXPECT_EQ(after["bbs/msgs/EMAIL.BRD"], email);
  Bytes general = before.at("bbs/msgs/GENERAL.BRD");
  putLe16(general, 9, 3);
  putLe16(general, 131, 1);
  EXPECT_EQ(after["bbs/msgs/GENERAL.BRD"], general);
  EXPECT_EQ(after["bbs/msgs/NEWS.BRD"], before.at("bbs/msgs/NEWS.BRD"));
  // The count has to be tested first: indexing a map adds an absent key with an empty value, which
  // would look like a file created empty.
  EXPECT_TRUE(after.count("bbs/msgs/MISSING.BRD") && after["bbs/msgs/MISSING.BRD"].empty());
  Bytes partial = before.at("bbs/msgs/PARTIAL.BRD");
  putLe16(partial, 9, 4);
  EXPECT_EQ(after["bbs/msgs/PARTIAL.BRD"], partial);
  Bytes pastEnd = before.at("bbs/msgs/PASTEND.BRD");
  putLe16(pastEnd, 9, 2);
  EXPECT_EQ(after["bbs/msgs/PASTEND.BRD"], pastEnd);
  expectOnlyRepairsChanged(before, after);

  // A second run changes nothing, but names the unknown users again because their headers were
  // never altered.
  RunResult again = run({"*ALL*"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(visible(again.out),
            visible(halvornePreamble() + heading("Private Mail") + heading("General") + msgNotFound(3, "Ghost") +
                    msgNotFound(3, "") + "\n" + heading("Empty") + heading("Missing") + heading("Partial") +
                    heading("Past End") + halvorneClosing(0)));
  EXPECT_EQ(snapshot(dir.path()), after);
}

// A named area is processed even when its type is not 0, unlike under *ALL*. The first matching
// record wins, so Second News gets no heading, and letter case matters neither in the argument nor
// in the host file name.
TEST_F(HalvorneTree, OneAreaByNameWhateverItsBaseType) {
  writeBytes(data + "BOARDS.DAT", concat({boardRec("First News", "News", 3), boardRec("Second News", "NEWS", 0)}));
  writeBytes(msgs + "news.brd", message({"Mary Smith", 1}, {"All", 0}, "far away"));
  RunResult r = run({"nEwS"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(visible(r.out), visible(halvornePreamble() + heading("First News") +
                                    msgReassigned(2, "Mary Smith", 1, 3) + "\n" + halvorneClosing(1)));
  EXPECT_EQ(le16(readBytes(msgs + "news.brd"), 9), 3u);
}

// Both parties are already right, so clearing the flags at offsets 8 and 130 is neither reported
// nor counted.
TEST_F(HalvorneTree, EmailTypedInLowerCaseClearsAnonymity) {
  writeBytes(data + "BOARDS.DAT", boardRec("Mail", "EMAIL"));
  const Bytes email = message({"Sysop", 1, 1}, {"All", 0, 1}, "secret");
  writeBytes(msgs + "EMAIL.BRD", email);
  RunResult r = run({"email"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(visible(r.out), visible(halvornePreamble() + heading("Mail") + halvorneClosing(0)));
  Bytes want = email;
  want[8] = 0;
  want[130] = 0;
  EXPECT_EQ(readBytes(msgs + "EMAIL.BRD"), want);
}

TEST_F(HalvorneTree, NoLocalAreaAndAnUnchangedHeader) {
  writeBytes(data + "BOARDS.DAT", concat({boardRec("Net", "NET", 1), boardRec("Net2", "NET2", 2)}));
  RunResult r = run({"*ALL*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(visible(r.out), visible(halvornePreamble() + halvorneClosing(0)));
  // A header whose parties are right, ALL or missing is written back as it was.
  writeBytes(data + "BOARDS.DAT", boardRec("Local", "LOCAL"));
  // No number needs changing: John Doe is 2, ALL keeps its 77, Nobody is unknown and Bob is 4. The
  // anonymity flags stay set because this area is not EMAIL.
  const Bytes base = concat({message({"John Doe", 2, 1}, {"ALL", 77, 1}, "a"), message({"Nobody", 5, 1}, {"Bob", 4}, "")});
  writeBytes(msgs + "LOCAL.BRD", base);
  RunResult u = run({"*ALL*"});
  EXPECT_EQ(visible(u.out), visible(halvornePreamble() + heading("Local") + msgNotFound(3, "Nobody") + "\n" +
                                    halvorneClosing(0)));
  EXPECT_EQ(readBytes(msgs + "LOCAL.BRD"), base);
}

TEST_F(HalvorneTree, FatalMessages) {
  RunResult noBoards = run({"*ALL*"});
  EXPECT_EQ(noBoards.status, 1);
  EXPECT_EQ(visible(noBoards.out), visible(halvornePreamble() + fatal("Could not open BOARDS.DAT")));
  writeBytes(data + "BOARDS.DAT", {});
  RunResult empty = run({"GENERAL"});
  EXPECT_EQ(visible(empty.out),
            visible(halvornePreamble() + fatal("Could not find area filename \"GENERAL\" in BOARDS.DAT")));
  writeBytes(data + "BOARDS.DAT", concat({boardRec("Good", "GOOD"), boardRec("Bad", "BAD")}));
  writeBytes(msgs + "GOOD.BRD", message({"Bob", 1}, {"All", 0}, ""));
  // A folder in the file's place makes the open fail, also when the tests run as root.
  makeDirs(msgs + "BAD.BRD");
  RunResult bad = run({"*ALL*"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(visible(bad.out), visible(halvornePreamble() + heading("Good") + msgReassigned(2, "Bob", 1, 4) + "\n" +
                                      heading("Bad") + fatal("Could not open BAD")));
  // The area finished before the fatal error keeps its repair.
  EXPECT_EQ(le16(readBytes(msgs + "GOOD.BRD"), 9), 4u);
}

// Each of the 17000 headers has two wrong numbers, giving 34000 repairs, more than a signed 16-bit
// count can hold. The texts are empty, so the headers lie back to back.
TEST_F(HalvorneTree, ClosingLineCountsPast32767) {
  writeBytes(data + "BOARDS.DAT", boardRec("Big", "BIG"));
  Bytes big;
  Bytes one = messageHeader(0, {"Bob", 1}, {"John Doe", 1});
  for (int i = 0; i < 17000; ++i) big.insert(big.end(), one.begin(), one.end());
  writeBytes(msgs + "BIG.BRD", big);
  RunResult r = run({"*ALL*"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(halvorneClosing(34000)), std::string::npos);
}

}  // namespace
