// Writes a sample Corvinel BBS tree for the demo, the tests' seeds and the
// benchmarks.
//
//   make_sample_bbs DIR
//       a small tree with every case the repair programs handle, laid out
//       as the host would: DIR/bbs/STATUS.DAT naming C:\BBS\DATA\ and
//       C:\BBS\MSGS\, so with BBS=DIR/bbs drive C: is DIR.
//   make_sample_bbs DIR --users N --file-areas A --files F
//                   --message-areas M --messages K --text T [--seed S]
//                   [--changed PCT] [--lower-case-files 1]
//       a large tree for benchmarks: F listing records spread over A areas,
//       K messages of about T text bytes over M message areas.  About PCT
//       percent of the listing records and of the messages hold a wrong
//       user number (without --changed, 10 % of the records and 19 % of
//       the messages); besides, 3 % of the names are not in the user list.  With --lower-case-files 1 the listing and message files
//       are stored on disk in lower case (area0.dir), while UPLOADS.DAT and
//       BOARDS.DAT name them in capitals as always.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void putText(Bytes& rec, size_t offset, const std::string& text) {
  rec[offset] = static_cast<uint8_t>(text.size());
  std::memcpy(rec.data() + offset + 1, text.data(), text.size());
}

void putLe16(Bytes& rec, size_t offset, unsigned value) {
  rec[offset] = static_cast<uint8_t>(value & 0xFF);
  rec[offset + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

void append(Bytes& file, const Bytes& rec) { file.insert(file.end(), rec.begin(), rec.end()); }

void writeFile(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "make_sample_bbs: cannot write %s\n", path.c_str());
    std::exit(1);
  }
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void makeDir(const std::string& path) {
  std::error_code ignored;  // an existing folder is fine
  std::filesystem::create_directory(path, ignored);
}

Bytes statusRecord(const std::string& dataDir, const std::string& msgDir) {
  Bytes rec(5666, 0);
  putText(rec, 0, dataDir);
  putText(rec, 320, msgDir);
  // A few bytes the programs never look at, so a test can see they stay.
  for (size_t i = 2000; i < 2100; ++i) rec[i] = static_cast<uint8_t>(i * 7);
  return rec;
}

Bytes userList(const std::vector<std::string>& names) {
  Bytes file(2089, 0);  // record 0 belongs to no user
  for (size_t i = 0; i < names.size(); ++i) {
    Bytes rec(2089, 0);
    putText(rec, 0, names[i]);
    putLe16(rec, 1000, static_cast<unsigned>(i + 1));  // some other field
    append(file, rec);
  }
  return file;
}

Bytes fileArea(const std::string& name, const std::string& fileName, const std::string& path) {
  Bytes rec(237, 0);
  putText(rec, 0, name);
  putText(rec, 41, fileName);
  if (!path.empty()) {
    putText(rec, 54, path);
    rec[163] = 4;
  }
  return rec;
}

Bytes listingHeader(int fileCount) {
  Bytes rec(146, 0);
  putText(rec, 0, "Listing header");
  putLe16(rec, 79, static_cast<unsigned>(fileCount) & 0xFFFF);
  return rec;
}

Bytes listingFile(const std::string& fileName, int uploaderNumber, const std::string& uploader) {
  Bytes rec(146, 0);
  putText(rec, 0, fileName);
  putText(rec, 14, "A file from the sample tree");
  putLe16(rec, 81, static_cast<unsigned>(uploaderNumber) & 0xFFFF);
  for (size_t i = 83; i < 120; ++i) rec[i] = '.';  // what an earlier, longer name left
  putText(rec, 83, uploader);
  for (size_t i = 120; i < 146; ++i) rec[i] = static_cast<uint8_t>(i);
  return rec;
}

Bytes messageArea(const std::string& name, const std::string& fileName, int baseType) {
  Bytes rec(223, 0);
  putText(rec, 0, name);
  putText(rec, 41, fileName);
  rec[158] = static_cast<uint8_t>(baseType);
  return rec;
}

struct Party {
  std::string name;
  unsigned number;
  int anonymous;
};

void appendMessage(Bytes& file, const Party& from, const Party& to, const std::string& text) {
  Bytes rec(344, 0);
  rec[0] = 'M';
  putLe16(rec, 4, static_cast<unsigned>(text.size()));
  const Party* parties[2] = {&from, &to};
  const size_t offsets[2] = {8, 130};
  for (int p = 0; p < 2; ++p) {
    size_t o = offsets[p];
    rec[o] = static_cast<uint8_t>(parties[p]->anonymous);
    putLe16(rec, o + 1, parties[p]->number);
    putText(rec, o + 3, "Subject line");
    putText(rec, o + 85, parties[p]->name);
  }
  append(file, rec);
  file.insert(file.end(), text.begin(), text.end());
}

void makeSmallTree(const std::string& root) {
  const std::string bbs = root + "/bbs";
  makeDir(root);
  makeDir(bbs);
  makeDir(bbs + "/data");
  makeDir(bbs + "/msgs");
  makeDir(bbs + "/files");
  makeDir(bbs + "/files/utils");
  writeFile(bbs + "/STATUS.DAT", statusRecord("C:\\BBS\\DATA\\", "C:\\BBS\\MSGS\\"));
  writeFile(bbs + "/data/USER.LST",
            userList({"^3Sysop", "John Doe", "Mary Smith", "Alice Walker", "Bob Jones", "Carol King"}));

  Bytes uploads;
  append(uploads, fileArea("General Files", "GENERAL", ""));
  append(uploads, fileArea("^1Sysop ^2Tools", "SYSOP", ""));
  append(uploads, fileArea("Utilities", "UTILS", "C:\\BBS\\FILES\\UTILS\\"));
  append(uploads, fileArea("New Uploads", "NEWUP", ""));
  writeFile(bbs + "/data/UPLOADS.DAT", uploads);

  Bytes general;
  append(general, listingHeader(4));
  append(general, listingFile("README.TXT", 1, "Sysop"));
  append(general, listingFile("GAME.ZIP", 7, "JOHN DOE"));
  append(general, listingFile("OLD.ARJ", 12, "Ghost User"));
  append(general, listingFile("SHARE.ZIP", 0, "Software Distribution System"));
  writeFile(bbs + "/data/GENERAL.DIR", general);

  Bytes sysop;
  append(sysop, listingHeader(2));
  append(sysop, listingFile("NOTES.TXT", 9, "^1Mary ^2Smith"));
  append(sysop, listingFile("TOOLS.ZIP", 5, "Bob Jones"));
  writeFile(bbs + "/data/SYSOP.DIR", sysop);

  Bytes utils;
  append(utils, listingHeader(3));
  append(utils, listingFile("PKZIP.EXE", 4, "alice walker"));
  append(utils, listingFile("LIST.COM", 2, "Carol King"));
  append(utils, listingFile("SDS.ZIP", 3, "software distribution system"));
  writeFile(bbs + "/files/utils/UTILS.DIR", utils);

  Bytes boards;
  append(boards, messageArea("Private Mail", "EMAIL", 0));
  append(boards, messageArea("General Discussion", "GENERAL", 0));
  append(boards, messageArea("Network News", "NEWS", 1));
  append(boards, messageArea("Sysop Corner", "SYSOP", 0));
  writeFile(bbs + "/data/BOARDS.DAT", boards);

  Bytes email;
  appendMessage(email, {"John Doe", 5, 1}, {"Sysop", 1, 0}, "Hello sysop, can you look at my account?\r\n");
  appendMessage(email, {"Sysop", 1, 0}, {"John Doe", 2, 1}, "Done.\r\n");
  writeFile(bbs + "/msgs/EMAIL.BRD", email);

  Bytes generalBase;
  appendMessage(generalBase, {"Mary Smith", 3, 0}, {"All", 0, 0}, "Welcome to the board!\r\n");
  appendMessage(generalBase, {"Ghost User", 14, 0}, {"aLL", 77, 0}, "Is anybody there?\r\n");
  appendMessage(generalBase, {"Carol King", 0xFFFF, 0}, {"^2Alice Walker", 9, 0}, "Meeting at eight.\r\n");
  writeFile(bbs + "/msgs/GENERAL.BRD", generalBase);

  Bytes news;
  appendMessage(news, {"Far Away", 99, 0}, {"All", 0, 0}, "Networked news is left alone by *ALL*.\r\n");
  writeFile(bbs + "/msgs/NEWS.BRD", news);
}

struct LargeOptions {
  int users = 1771;
  int fileAreas = 100;
  int files = 200000;
  int messageAreas = 50;
  int messages = 100000;
  int text = 1024;
  unsigned seed = 1;
  int changed = -1;  // percent of records that need a change; -1: as always
  bool lowerCaseFiles = false;
};

std::string onDisk(const LargeOptions& o, const std::string& name) {
  if (!o.lowerCaseFiles) return name;
  std::string s = name;
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

unsigned gRandom = 1;
unsigned nextRandom() {
  gRandom = gRandom * 1103515245u + 12345u;
  return (gRandom >> 8) & 0xFFFFFF;
}

// A name from the user list mostly; sometimes under a wrong number, now
// and then one that is missing (3 %: reported, not changed).
// perTenThousand is the share of names under a wrong number (-1: 10 %).
void pickUploader(const LargeOptions& o, const std::vector<std::string>& names, int perTenThousand,
                  std::string* name, unsigned* number) {
  unsigned r = nextRandom() % 10000;
  unsigned user = nextRandom() % static_cast<unsigned>(o.users);
  *name = names[user];
  *number = user + 1;
  bool wrong, missing;
  if (perTenThousand < 0) {
    wrong = r % 100 < 10;
    missing = r % 100 >= 97;
  } else {
    missing = r < 300;
    wrong = !missing && r < 300 + static_cast<unsigned>(perTenThousand);
  }
  if (wrong) *number = (user + 7) % static_cast<unsigned>(o.users) + 1;
  if (missing) *name = "Missing User " + std::to_string(nextRandom() % 1000);
}

// The share of names (per 10,000) under a wrong number that gives a
// record with `names` names the chance `percent` % of needing a change.
int nameShare(int percent, int names) {
  if (percent < 0) return -1;
  const double unchanged = 1.0 - percent / 100.0;
  double each = names == 1 ? unchanged : std::sqrt(unchanged);
  return static_cast<int>((1.0 - each) * 10000.0 + 0.5);
}

void makeLargeTree(const std::string& root, const LargeOptions& o) {
  gRandom = o.seed;
  const std::string bbs = root + "/bbs";
  makeDir(root);
  makeDir(bbs);
  makeDir(bbs + "/data");
  makeDir(bbs + "/msgs");
  writeFile(bbs + "/STATUS.DAT", statusRecord("C:\\BBS\\DATA\\", "C:\\BBS\\MSGS\\"));
  std::vector<std::string> names;
  for (int i = 0; i < o.users; ++i) {
    names.push_back("User " + std::to_string(i + 1) + " " +
                    std::string(1, static_cast<char>('A' + nextRandom() % 26)) + "son");
  }
  writeFile(bbs + "/data/USER.LST", userList(names));

  Bytes uploads;
  int perArea = o.fileAreas > 0 ? o.files / o.fileAreas : 0;
  for (int a = 0; a < o.fileAreas; ++a) {
    std::string tag = "AREA" + std::to_string(a);
    append(uploads, fileArea("File Area " + std::to_string(a), tag, ""));
    Bytes listing;
    append(listing, listingHeader(perArea > 32767 ? 32767 : perArea));
    for (int f = 0; f < perArea; ++f) {
      std::string name;
      unsigned number;
      pickUploader(o, names, nameShare(o.changed, 1), &name, &number);
      append(listing, listingFile("FILE" + std::to_string(f) + ".ZIP", static_cast<int>(number), name));
    }
    writeFile(bbs + "/data/" + onDisk(o, tag + ".DIR"), listing);
  }
  writeFile(bbs + "/data/UPLOADS.DAT", uploads);

  Bytes boards;
  int perBase = o.messageAreas > 0 ? o.messages / o.messageAreas : 0;
  for (int a = 0; a < o.messageAreas; ++a) {
    std::string tag = "BASE" + std::to_string(a);
    append(boards, messageArea("Message Base " + std::to_string(a), tag, 0));
    Bytes base;
    for (int m = 0; m < perBase; ++m) {
      std::string fromName, toName;
      unsigned fromNumber, toNumber;
      pickUploader(o, names, nameShare(o.changed, 2), &fromName, &fromNumber);
      pickUploader(o, names, nameShare(o.changed, 2), &toName, &toNumber);
      size_t length = static_cast<size_t>(o.text / 2 + static_cast<int>(nextRandom() % static_cast<unsigned>(o.text + 1)));
      appendMessage(base, {fromName, fromNumber, 0}, {toName, toNumber, 0}, std::string(length, 'x'));
    }
    writeFile(bbs + "/msgs/" + onDisk(o, tag + ".BRD"), base);
  }
  writeFile(bbs + "/data/BOARDS.DAT", boards);
}

// The command lines, for --help (on standard output) and a wrong one (on
// standard error).
void printUsage(FILE* to) {
  std::fprintf(to,
               "Usage: make_sample_bbs DIR\n"
               "         writes a small sample BBS into DIR/bbs (drive C: is DIR)\n"
               "       make_sample_bbs DIR --users N --file-areas A --files F --message-areas M\n"
               "                       --messages K --text T [--seed S] [--changed PCT]\n"
               "                       [--lower-case-files 1]\n"
               "         writes a large one for benchmarks\n"
               "       make_sample_bbs --help\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    printUsage(stdout);
    return 0;
  }
  // A folder name that starts with '-' is an option mistyped.
  if (argc < 2 || argv[1][0] == '-' || argc % 2 != 0) {
    printUsage(stderr);
    return 1;
  }
  if (argc == 2) {
    makeSmallTree(argv[1]);
    return 0;
  }
  LargeOptions o;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (flag == "--users") o.users = v < 1 ? 1 : v;
    else if (flag == "--file-areas") o.fileAreas = v;
    else if (flag == "--files") o.files = v;
    else if (flag == "--message-areas") o.messageAreas = v;
    else if (flag == "--messages") o.messages = v;
    else if (flag == "--text") o.text = v < 0 ? 0 : v;
    else if (flag == "--seed") o.seed = static_cast<unsigned>(v);
    else if (flag == "--changed") o.changed = v < 0 ? 0 : v > 100 ? 100 : v;
    else if (flag == "--lower-case-files") o.lowerCaseFiles = v != 0;
  }
  makeLargeTree(argv[1], o);
  return 0;
}
