// The fixed screens, byte for byte, as the tests expect them (code page
// 437; \x1b is ESC).
#ifndef TESTS_SCREENS_H
#define TESTS_SCREENS_H

#include <string>

// Builds the exact bytes, colour codes and cursor moves included, that tests compare with what the
// two programs print. A test joins the pieces in print order: a preamble, a heading for an area,
// its report lines, then a closing, or a fatal message where the run stops. Long rows are sent in
// parts: a newline, then cursor up and cursor right to the column where the text broke off. Those
// column counts follow from the text lengths, so changing a word means recounting the move after
// it.
inline std::string rep(const char* s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

const std::string kClear = "\x1b[2J\x1b[H";
// Only 59 columns (30 + 20 + 9) before the newline; banner() adds the other 21 to fill an
// 80-column row.
const std::string kBarRow = "\x1b[0;34m" + rep("\xDF", 30) + "\x1b[1m" + rep("\xDF", 20) + "\x1b[0;34m" +
                            rep("\xDF", 9) + "\n";
// Must stay 60 characters: banner() starts it at column 10 and resumes at 70 for the closing dash.
const std::string kCredit = "   Repairs the user numbers stored in the BBS data files    ";

inline std::string banner(bool quorel) {
  std::string s = kBarRow;
  // No newline follows these 21 blocks: the row is full at 80, so the title relies on the terminal
  // wrapping to the next row.
  s += "\x1b[A\x1b[59C" + rep("\xDF", 21);
  if (quorel) {
    // This part fills 18 columns, the next 57 more, hence the moves of 18 and 75 that follow.
    s += " Q\x1b[1mQ\x1b[36mQuorel \x1b[0;33mv\x1b[1m1.10 \x1b[30m\xFA \x1b[37m\n";
    s += "\x1b[A\x1b[18CCorrects user number discrepancies \x1b[30m\xFA \x1b[0;36mFor Corvinel BBS v2.\n";
    s += "\x1b[A\x1b[75C7\n";
  } else {
    // The longer name shifts the breaks: 19 columns here, one skipped by the move to 20, then 52
    // more up to 72.
    s += " H\x1b[1mH\x1b[36mHalvorne \x1b[0;33mv\x1b[1m1.10 \x1b[30m\xFA\n";
    s += "\x1b[A\x1b[20C\x1b[37mCorrects user number discrepancies \x1b[30m\xFA \x1b[0;36mFor Corvinel BB\n";
    s += "\x1b[A\x1b[72CS v2.7\n";
  }
  s += "\x1b[8C\x1b[1;34m- \x1b[0m" + kCredit + "\n";
  s += "\x1b[A\x1b[70C \x1b[1;34m-\n";
  s += kBarRow;
  s += "\x1b[A\x1b[59C" + rep("\xDF", 21) + "\x1b[0m\n";
  return s;
}

// Words are cut in mid-row as well: "cann" ends at column 40, and the next piece moves back up and
// right 40 to add "ot".
const std::string kQuorelSyntax =
    "\x1b[0;1;33mSyntax:\n"
    "\n"
    "\x1b[36mQUOREL \x1b[30m[\x1b[37mFile Base\x1b[30m] [\x1b[37m/Unn\x1b[30m] [\x1b[37m/I\x1b[30m]\n"
    "\n"
    "\x1b[37mFile Base \x1b[0;36m\xC4 \x1b[1;33mSpecifies which file base (area tag) to fix\n"
    "\x1b[A\x1b[56Cuser numbers in.\n"
    "\x1b[12CUse \x1b[0;36m\"\x1b[1m*ALL*\x1b[0;36m\" \x1b[1;33mto fix every file base.\n"
    "\x1b[12C\x1b[0;32m(\x1b[1mexamples: SYSOP, UTILS\x1b[0;32m)\n"
    "\n"
    "\x1b[1;37m/Unn\x1b[6C\x1b[0;36m\xC4 \x1b[34m(\x1b[1mOptional\x1b[0;34m) \x1b[1;33mIf user name cann\n"
    "\x1b[A\x1b[40Cot be located, specify default user\n"
    "\x1b[23Cnumber to assign it to.\n"
    "\x1b[12C\x1b[0;32m(\x1b[1mexamples: 1, 221\x1b[0;32m)\n"
    "\n"
    "\x1b[1;37m/I\x1b[8C\x1b[0;36m\xC4 \x1b[34m(\x1b[1mOptional\x1b[0;34m) \x1b[1;33mIgnore \"Software Di\n"
    "\x1b[A\x1b[42Cstribution System\" files.\x1b[0m\n";

// The plain lines --help adds after the syntax screen.
inline std::string helpLines(bool quorel) {
  // The help test looks for a newline, two spaces and the variable's name, so keep that indent on
  // each entry.
  std::string s =
      "\n"
      "Environment:\n"
      "  BBS           the folder that holds STATUS.DAT (unset: the current folder)\n"
      "  BBS_DRIVE_X   the host folder of DOS drive X:, as in BBS_DRIVE_C=/srv/dos\n"
      "  BBS_CONSOLE   cp437, ansi, text or auto (the default)\n"
      "  BBS_DRY_RUN   1: show every change and write none (status 2: some to make)\n"
      "  BBS_UNDO      the undo journal: a new FILE, or off; unset: one in your state\n"
      "                folder (~/.local/state/quorel-halvorne); undo with bbs-undo\n"
      "  BBS_FORCE     1: skip the look for other programs holding the data files\n";
  if (!quorel)
    s += "\n"
         "HALVORNE AREA /Unn gives the messages of names not in USER.LST to user nn;\n"
         "in EMAIL that hands their private mail to user nn: use the sysop's number.\n";
  s += quorel ? "\nMore in the manual page: man quorel\n" : "\nMore in the manual page: man halvorne\n";
  return s;
}

const std::string kHalvorneSyntax =
    "\x1b[1;33mSyntax:\n"
    "\n"
    "\x1b[36mHALVORNE \x1b[30m[\x1b[37mArea Name\x1b[30m|\x1b[37m*ALL*\x1b[30m]\n"
    "\n"
    "\n"
    " \x1b[37mArea Name \x1b[0;36m\xC4 \x1b[1;33mSpecifies which message base (area tag) to fix user numbers in\n"
    "\x1b[13C\x1b[0;32m(\x1b[1mexamples: EMAIL, GENERAL, NEWS)\n"
    "\n"
    " \x1b[37m*ALL*\x1b[5C\x1b[0;36m\xC4 \x1b[1;33mFix all LOCAL bases\n"
    "\n"
    "\n"
    "\x1b[7C\x1b[0mNOTE:  Every time \x1b[1;36mHALVORNE \x1b[0mprocesses the \x1b[1;36mEMAIL \x1b[0mbase, it will turn\n"
    "\x1b[14Coff the anonymous status in every message in that area.\n"
    "\x1b[27C\x1b[1;30m(\x1b[0mSee documentation for details.\x1b[1;30m)\x1b[0m\n";

// The markers stand after a move of 21 columns, so in column 22, the number quorelPreamble() hands
// to markers().
const std::string kQuorelStartup =
    "\x1b[18C\x1b[1;37m\xC4\xC4 \x1b[0;36mInitializing \x1b[34mQ\x1b[1mQ\x1b[36mQuorel \x1b[0;36mstartup rout\n"
    "\x1b[A\x1b[55Cine \x1b[1;37m\xC4\xC4\n"
    "\n"
    "\x1b[21C\x1b[0;34m\xFE \x1b[37mRetrieving information from STATUS.DAT\n"
    "\x1b[21C\x1b[34m\xFE \x1b[37mIndexing USER.LST to memory\n"
    "\x1b[0m\n";

// Ends without the colour reset that Quorel's startup text has; the comparison is of bytes, so the
// two must not be evened out.
const std::string kHalvorneStartup =
    "\x1b[17C\x1b[1;37m\xC4\xC4 \x1b[0;36mInitializing \x1b[34mH\x1b[1mH\x1b[36mHalvorne \x1b[0;36mstartup ro\n"
    "\x1b[A\x1b[54Cutine \x1b[1;37m\xC4\xC4\n"
    "\n"
    "\x1b[20C\x1b[0;34m\xFE \x1b[37mRetrieving information from STATUS.DAT\n"
    "\x1b[20C\x1b[34m\xFE \x1b[37mIndexing USER.LST to memory\n"
    "\n";

// Both markers turned bright, for the marker column given.
inline std::string markers(int column) {
  std::string c = std::to_string(column);
  // Each marker is addressed, overwritten in bright blue, then addressed again, which leaves the
  // cursor on it until the next step.
  return "\x1b[8;" + c + "H\x1b[0;1;34m\xFE\x1b[8;" + c + "H\x1b[9;" + c + "H\x1b[0;1;34m\xFE\x1b[9;" + c +
         "H\n\n";
}
// Only the STATUS.DAT marker reached.
inline std::string firstMarkerOnly(int column) {
  // Nothing is brightened yet. These are also the first bytes of markers(), so a test can cut a
  // full preamble here and put a failure in place of the rest.
  return "\x1b[8;" + std::to_string(column) + "H";
}
// The first marker is already bright; the cursor has reached the second, which is still unchanged.
inline std::string secondMarkerOnly(int column) {
  std::string c = std::to_string(column);
  return "\x1b[8;" + c + "H\x1b[0;1;34m\xFE\x1b[8;" + c + "H\x1b[9;" + c + "H";
}

// The message may carry its own newlines, before or after its words; the reset comes after them
// all.
inline std::string fatal(const std::string& message) {
  return "\n  \x1b[0;1;5;31m" + message + "\x1b[0m\n";
}

inline std::string heading(const std::string& label) {
  // 17 is the visible width around the label: 14 for the dashes and "Processing" with their
  // blanks, 3 for the tail. Colour codes take no columns.
  long w = 17 + static_cast<long>(label.size());
  long d = 80 - w;
  // An odd remainder rounds up: "Private Mail" gives w = 29, d = 51 and 26 blanks. Labels of 63
  // characters or more get none; the signed type keeps d from wrapping round.
  long blanks = d > 0 ? (d + 1) / 2 : 0;
  return std::string(static_cast<size_t>(blanks), ' ') + "\x1b[0m\xC4\xC4 \x1b[36mProcessing \x1b[1m" + label +
         " \x1b[0m\xC4\xC4\n\n";
}

// Zero takes the plural. Files handed to the /Unn user count in n too.
inline std::string quorelClosing(long long n) {
  return "\n\x1b[0;34mQ\x1b[1mQ\x1b[36mQuorel \x1b[37mrun complete.  Reassigned \x1b[33m" + std::to_string(n) +
         (n == 1 ? " \x1b[37muser.\x1b[0m\n" : " \x1b[37musers.\x1b[0m\n");
}

inline std::string halvorneClosing(long long n) {
  // Differs from the general case only in the singular word; both start with two resets in a row,
  // unlike Quorel's closing.
  if (n == 1)
    return "\n\x1b[0m\x1b[0;34mH\x1b[1mH\x1b[36mHalvorne \x1b[37mrun complete.  Reassigned \x1b[33m1 "
           "\x1b[37muser.\x1b[0m\n";
  return "\n\x1b[0m\x1b[0;34mH\x1b[1mH\x1b[36mHalvorne \x1b[37mrun complete.  Reassigned \x1b[33m" +
         std::to_string(n) + " \x1b[37musers.\x1b[0m\n";
}

// Everything a Quorel run prints before its first area heading.
inline std::string quorelPreamble() { return kClear + banner(true) + kQuorelStartup + markers(22); }
// Halvorne's markers sit one column further left than Quorel's, after a move of 20.
inline std::string halvornePreamble() { return kClear + banner(false) + kHalvorneStartup + markers(21); }

// Quorel's report lines.
inline std::string fileLabel(const std::string& file) { return "\x1b[1;30m(\x1b[0m" + file + "\x1b[1;30m)"; }
// Unlike msgReassigned(), this line ends with no colour reset. The blank line after an area's last
// report is not part of any report line; tests add it, and only where the area reported something.
inline std::string fileReassigned(const std::string& file, const std::string& name, int from, int to) {
  return fileLabel(file) + " \x1b[34mReassigned user \x1b[0;34m\"\x1b[1;37m" + name + " #" + std::to_string(from) +
         "\x1b[0;34m\" \x1b[1mto account \x1b[37m#" + std::to_string(to) + "\n";
}
inline std::string fileNotFound(const std::string& file, const std::string& name) {
  return fileLabel(file) + " \x1b[31mCould not find \x1b[0;31m\"\x1b[1m" + name +
         "\x1b[0;31m\" \x1b[1min user list.\x1b[0m\n";
}
// Comes right after fileNotFound() for the same file when /Unn is given, so it is indented and has
// no label.
inline std::string fileAssigned(const std::string& name, int number) {
  return "\x1b[17C\x1b[1;34mAssigning file to \x1b[0;34m\"\x1b[1;37m" + name + " #" + std::to_string(number) +
         "\x1b[0;34m\"\x1b[0m\n";
}
// With /I this stands in place of fileNotFound(), and the file is left out of the count of names
// not found.
inline std::string fileSkipped(const std::string& file) {
  return fileLabel(file) + " \x1b[33mSkipping Software Distribution System file.\x1b[0m\n";
}

// Halvorne's report lines.
inline std::string msgLabel(long n) {
  // The label brings its own trailing blank, which fileLabel() does not. The tests number the
  // first message of a base 2, the second 3.
  return "\x1b[1;30m(\x1b[0mMessage #\x1b[1m" + std::to_string(n) + "\x1b[30m) ";
}
inline std::string msgReassigned(long n, const std::string& name, unsigned from, int to) {
  return msgLabel(n) + "\x1b[34mReassigned user \x1b[0;34m\"\x1b[1;37m" + name + " #" + std::to_string(from) +
         "\x1b[0;34m\" \x1b[1mto account \x1b[37m#" + std::to_string(to) + "\x1b[0m\n";
}
// An empty name shows as a bare pair of quotes; the tests expect no assignment line after it, even
// with /Unn.
inline std::string msgNotFound(long n, const std::string& name) {
  return msgLabel(n) + "\x1b[31mCould not find \x1b[0;31m\"\x1b[1m" + name +
         "\x1b[0;31m\" \x1b[1min user list.\x1b[0m\n";
}


#endif  // TESTS_SCREENS_H
