// Micro benchmarks: the record file's read-modify-write walk over listing
// records, its header walk with seeks over message files, and user index
// lookups over a full index.  Prints figures; judges nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/dos_path.h"
#include "common/platform.h"
#include "common/record_file.h"
#include "common/user_index.h"

namespace {

// Counts the system calls that go through the disk seam.
class CountingDisk : public ForwardingDisk {
 public:
  // Each override below adds one before it passes the call to systemDisk(), so a call that fails
  // counts as well.
  long calls = 0;
  EntryInfo stat(const std::string& p) override { ++calls; return systemDisk().stat(p); }
  bool readDir(const std::string& d, std::vector<std::string>* n) override { ++calls; return systemDisk().readDir(d, n); }
  int open(const std::string& p, bool u) override { ++calls; return systemDisk().open(p, u); }
  int create(const std::string& p) override { ++calls; return systemDisk().create(p); }
  long read(int h, int64_t o, void* b, size_t s) override { ++calls; return systemDisk().read(h, o, b, s); }
  long write(int h, int64_t o, const void* b, size_t s) override { ++calls; return systemDisk().write(h, o, b, s); }
  bool close(int h) override { ++calls; return systemDisk().close(h); }
  bool sync(int h) override { ++calls; return systemDisk().sync(h); }
  bool syncDirectory(const std::string& d) override { ++calls; return systemDisk().syncDirectory(d); }
  FileIdentity identity(int h) override { ++calls; return systemDisk().identity(h); }
  bool remove(const std::string& p) override { ++calls; return systemDisk().remove(p); }
};

// The lookup of a run made from this process's environment.
DosPaths gPaths;
FileSet gFiles;
// Puts a fresh DosPaths in place of the old one, so that a run starts without what an earlier one
// left in it. gFiles points at the global itself, and assigning to gPaths does not move it.
void forgetFolders() {
  gPaths = DosPaths();
  gPaths.settings = pathSettingsFromEnvironment();
  gFiles.paths = &gPaths;
}

// Steady clock, so a change of the system time does not disturb a run; only the difference of two
// results means something.
double seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

struct WalkFigures {
  double perSecond;
  double callsPer100k;
};

// Times a walk over the file at path, counting its system calls; the walk
// returns the number of records it handled.
template <typename Walk>
WalkFigures timeWalk(const std::string& path, Walk walk) {
  // The counter is in place before the file is opened and stays until after it is closed, so both
  // figures take in the opening, the closing and whatever close still has to write.
  CountingDisk counter;
  setDisk(&counter);
  double t0 = seconds();
  RecordFile f;
  forgetFolders();
  f.openForUpdate(gFiles, path);
  long n = walk(f);
  f.close();
  double t = seconds() - t0;
  // The counter is a local: the disk seam must let go of it before this function returns.
  setDisk(nullptr);
  // Scaled so that walks of different lengths compare: 50 calls over 200,000 records give 25.0.
  return {n / t, counter.calls * 100000.0 / n};
}

// Builds a file of 146-byte records, 29,200,000 bytes for 200,000 of them, then changes one byte
// in each record in place.
void listingWalk(const std::string& dir, long records) {
  std::vector<uint8_t> file(static_cast<size_t>(records) * 146);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i);
  const std::string path = dir + "/BENCH.DIR";
  writeFile(path, file);
  WalkFigures w = timeWalk(path, [](RecordFile& f) {
    uint8_t rec[146];
    long n = 0;
    // n goes up only after the body, so inside it n is the index of the record just read, and 146
    // * n is where that record starts (292 for the third). The read that meets the end leaves the
    // loop before n is raised and is not counted.
    for (;; ++n) {
      f.readRecord(rec, 146);
      if (f.atEnd()) break;
      rec[81] ^= 1;
      f.seekTo(146 * n);
      f.writeRecord(rec, 146);
    }
    return n;
  });
  std::printf("listing walk   (146-byte read-modify-write): %8.0f records/s, %6.1f system calls per 100,000 records\n",
              w.perSecond, w.callsPer100k);
}

// Each message is a 344-byte header and its text; the header keeps the text's length in bytes 4
// and 5, low byte first, so textLength must fit 16 bits. 1024 is stored as 0 and 4.
void headerWalk(const std::string& dir, long messages, int textLength) {
  std::vector<uint8_t> file;
  for (long m = 0; m < messages; ++m) {
    std::vector<uint8_t> header(344, 0);
    header[4] = static_cast<uint8_t>(textLength & 0xFF);
    header[5] = static_cast<uint8_t>(textLength >> 8);
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), static_cast<size_t>(textLength), 'x');
  }
  const std::string path = dir + "/BENCH.BRD";
  writeFile(path, file);
  WalkFigures w = timeWalk(path, [](RecordFile& f) {
    uint8_t header[344];
    int64_t position = 0;
    long n = 0;
    f.seekTo(0);
    for (;; ++n) {
      f.readRecord(header, 344);
      if (f.atEnd()) break;
      // Back to the start of the header just read, which the write below replaces; position then
      // moves on to the next header. With 1024-byte texts the step is 344 + (0 | 4 << 8) = 1368.
      f.seekTo(position);
      position += 344 + (header[4] | (header[5] << 8));
      // The byte is 0 in the file already, so the walk writes back what it read and can run over
      // the file without altering it.
      header[8] = 0;
      f.writeRecord(header, 344);
      // Skips the text. With empty texts this is the very place where the header ended.
      f.seekTo(position);
    }
    return n;
  });
  std::printf("header walk    (344-byte headers, %4d-byte texts): %8.0f headers/s, %6.1f system calls per 100,000 headers\n",
              textLength, w.perSecond, w.callsPer100k);
}

void lookups() {
  struct {
    UserIndex* userIndex;
  } ctx = {allocateUserIndex(kMaxUsers)};
  std::vector<std::string> names;
  for (int i = 0; i < kMaxUsers; ++i) {
    // Realistic names: many share a length and a first letter.
    std::string name = std::string(1, static_cast<char>('A' + i % 26)) + "ser Number " + std::to_string(i);
    names.push_back(name);
    setUserIndexEntry(ctx.userIndex, i, name.c_str());
  }
  const long rounds = 200000;
  long found = 0;
  double t0 = seconds();
  // Goes round the last 177 names, from the highest index down. Adding to found, which is printed
  // below, keeps the results of the calls in use.
  for (long r = 0; r < rounds; ++r) found += findUserNumber(ctx.userIndex, names[static_cast<size_t>(kMaxUsers - 1 - r % 177)].c_str()) > 0;
  double late = seconds() - t0;
  t0 = seconds();
  // Cannot match an entry: the letter goes by i % 26, so number 99999 would begin with D, not A.
  // It still shares its first letter and wording with many names.
  for (long r = 0; r < rounds; ++r) found += findUserNumber(ctx.userIndex, "Aser Number 99999") > 0;
  double missing = seconds() - t0;
  releaseUserIndex(ctx.userIndex);
  std::printf("lookups over %d entries: %8.0f/s for names in the last tenth, %8.0f/s for names not found (%ld found)\n",
              kMaxUsers, rounds / late, rounds / missing, found);
}

// Finds 8,000 listing names in one folder, stored as on disk (capitals)
// and in lower case; each run reads the folder afresh.
void pathLookups(const std::string& dir) {
  const int areas = 8000;
  const std::string folder = dir + "/FILES";
  ::mkdir(folder.c_str(), 0777);
  for (int i = 0; i < areas; ++i) writeFile(folder + "/AREA" + std::to_string(i) + ".DIR", {});
  double took[2];
  for (int lower = 0; lower < 2; ++lower) {
    // Done before the clock starts, so that the second pass gains nothing from the first and
    // neither is charged for the reset.
    forgetFolders();
    double t0 = seconds();
    long found = 0;
    for (int i = 0; i < areas; ++i) {
      std::string name = (lower ? "area" : "AREA") + std::to_string(i) + (lower ? ".dir" : ".DIR");
      // The last argument is the length of the folder and its slash, which is where the name
      // begins in the path.
      found += findHostPath(gPaths, folder + "/" + name, folder.size() + 1).exists;
    }
    took[lower] = seconds() - t0;
    if (found != areas) std::printf("path lookups: only %ld of %d found\n", found, areas);
  }
  forgetFolders();
  std::printf("path lookups   (%d names in one folder): %6.3f s in capitals, %6.3f s in lower case\n", areas, took[0],
              took[1]);
  // The folder has to be empty before rmdir can take it away.
  for (int i = 0; i < areas; ++i) std::remove((folder + "/AREA" + std::to_string(i) + ".DIR").c_str());
  ::rmdir(folder.c_str());
}

}  // namespace

// Runs each benchmark in a new temporary folder, whose name mkdtemp writes into tmpl. Both header
// walks use the same BENCH.BRD, the second replacing the first, so one remove is enough; the files
// go before the folder.
int main() {
  char tmpl[] = "/tmp/bbs-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  listingWalk(dir, 200000);
  headerWalk(dir, 100000, 1024);
  headerWalk(dir, 100000, 0);
  lookups();
  pathLookups(dir);
  std::remove((dir + "/BENCH.DIR").c_str());
  std::remove((dir + "/BENCH.BRD").c_str());
  ::rmdir(tmpl);
  return 0;
}
