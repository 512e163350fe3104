// The floor of a repair: the reads, writes and syncs that any program
// repairing a tree in place must make, and nothing else, so that the
// benchmark can set each program's time beside it.
//
//   floor diff [--write-gap N] [--changed-only] ORIGINAL REPAIRED CHANGES FILE...
//       compares each FILE (a path inside both folders) in ORIGINAL and in
//       REPAIRED and writes the change list to CHANGES: for each file in
//       the order given, the byte ranges that differ, joined where fewer
//       than 8 unchanged bytes lie between two of them, with the repaired
//       bytes; and the writes: ranges with fewer than N unchanged bytes
//       between them go down as one write of at most 64 KiB, the bytes
//       between them unchanged.  The default, 65536, makes the changes of
//       a 64 KiB span one write: a write (and a read again) of each range
//       on its own costs, on the benchmark's trees, 2 to 6 times the CPU
//       time and 1.3 to 2.4 times the wall time, more than the repair
//       programs take.  8 makes each range a write of its own.  --changed-only
//       leaves out the files without a change: a list that puts a copy
//       back cheaply, not a floor.  Prints "F files, R ranges of B bytes,
//       W writes of V bytes" on standard output.
//   floor run TREE CHANGES
//       reads the change list whole, then for each of its files in order,
//       inside TREE: opens it (for writing when it has writes), reads it
//       once from start to end in 64 KiB pieces (a shorter piece is the
//       last), and as soon as the pieces have passed the end of a write,
//       reads its bytes again, puts the repaired bytes of its ranges into
//       them and writes them back; syncs each file it wrote and closes
//       every file.
//
// The change list: "BBSFLOOR", then for each file its path length, the
// path and its write count; for each write its offset, length and range
// count; for each range its offset, length and repaired bytes.  Numbers
// are 8 bytes in this machine's order.  Exit status 0, or 1 with a line
// on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const size_t kPiece = 64 * 1024;
// Changed bytes with fewer unchanged bytes than this between them are one
// range, as the programs join them.
const size_t kJoinGap = 8;
const char kMagic[8] = {'B', 'B', 'S', 'F', 'L', 'O', 'O', 'R'};

// Prints "floor: WHAT PATH", and the system's reason when errno holds
// one, and ends the process with status 1.
[[noreturn]] void fail(const char* what, const std::string& path) {
  if (errno)
    std::fprintf(stderr, "floor: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  else
    std::fprintf(stderr, "floor: %s %s\n", what, path.c_str());
  std::exit(1);
}

// The whole file at path (ends the process when it cannot be read).
std::vector<uint8_t> readWhole(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail("cannot stat", path);
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0) fail("cannot read", path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  errno = 0;
  if (got != bytes.size()) fail("changed while read:", path);
  return bytes;
}

void putNumber(std::vector<uint8_t>& out, uint64_t value) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof value);
}

void putBytes(std::vector<uint8_t>& out, const uint8_t* bytes, size_t length) {
  out.insert(out.end(), bytes, bytes + length);
}

// Writes the change list of the given files; returns the process status.
int diffMode(size_t writeGap, bool changedOnly, const std::string& original, const std::string& repaired,
             const std::string& changes, int count, char** files) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  uint64_t rangeTotal = 0, byteTotal = 0, writeTotal = 0, writtenTotal = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = files[i];
    const std::vector<uint8_t> a = readWhole(original + "/" + name);
    const std::vector<uint8_t> b = readWhole(repaired + "/" + name);
    errno = 0;
    if (a.size() != b.size()) fail("differs in length:", name);
    std::vector<std::pair<size_t, size_t>> ranges;
    for (size_t k = 0; k < a.size(); ++k) {
      if (a[k] == b[k]) continue;
      if (!ranges.empty() && k - ranges.back().second < kJoinGap)
        ranges.back().second = k + 1;
      else
        ranges.emplace_back(k, k + 1);
    }
    // The writes, as first and one past the last range of each.
    std::vector<std::pair<size_t, size_t>> writes;
    for (size_t r = 0; r < ranges.size(); ++r) {
      if (!writes.empty()) {
        const size_t first = ranges[writes.back().first].first, last = ranges[r - 1].second;
        if (ranges[r].first - last < writeGap && ranges[r].second - first <= kPiece) {
          writes.back().second = r + 1;
          continue;
        }
      }
      writes.emplace_back(r, r + 1);
    }
    if (changedOnly && writes.empty()) continue;
    putNumber(out, name.size());
    putBytes(out, reinterpret_cast<const uint8_t*>(name.data()), name.size());
    putNumber(out, writes.size());
    for (const auto& w : writes) {
      const size_t first = ranges[w.first].first, last = ranges[w.second - 1].second;
      putNumber(out, first);
      putNumber(out, last - first);
      putNumber(out, w.second - w.first);
      for (size_t r = w.first; r < w.second; ++r) {
        putNumber(out, ranges[r].first);
        putNumber(out, ranges[r].second - ranges[r].first);
        putBytes(out, b.data() + ranges[r].first, ranges[r].second - ranges[r].first);
        byteTotal += ranges[r].second - ranges[r].first;
      }
      writtenTotal += last - first;
    }
    rangeTotal += ranges.size();
    writeTotal += writes.size();
  }
  const int fd = ::open(changes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create", changes);
  size_t put = 0;
  while (put < out.size()) {
    const ssize_t n = ::write(fd, out.data() + put, out.size() - put);
    if (n <= 0) fail("cannot write", changes);
    put += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) fail("cannot write", changes);
  std::printf("%d files, %llu ranges of %llu bytes, %llu writes of %llu bytes\n", count,
              static_cast<unsigned long long>(rangeTotal), static_cast<unsigned long long>(byteTotal),
              static_cast<unsigned long long>(writeTotal), static_cast<unsigned long long>(writtenTotal));
  return 0;
}

// Reads a number of the change list at *at, moving past it; false past end.
bool takeNumber(const uint8_t*& at, const uint8_t* end, uint64_t* value) {
  if (static_cast<size_t>(end - at) < sizeof *value) return false;
  std::memcpy(value, at, sizeof *value);
  at += sizeof *value;
  return true;
}

// One write of the change list: its span of the file, and its ranges in
// the list (count of them from `ranges` on).
struct Write {
  uint64_t offset;
  uint64_t length;
  uint64_t count;
  const uint8_t* ranges;
};

// Reads the file at fd once in pieces; each write's bytes are read again
// as soon as the pieces have passed its end, the repaired ranges put into
// them, and written.  Syncs the file when written.
void repairFile(int fd, const std::string& name, const std::vector<Write>& writes, uint8_t* piece,
                std::vector<uint8_t>& again) {
  uint64_t position = 0;
  size_t next = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, piece, kPiece, static_cast<off_t>(position));
    if (n < 0) fail("cannot read", name);
    position += static_cast<uint64_t>(n);
    // A piece shorter than asked for ends the file: what a regular file
    // gives at its end, and no more calls than any reader needs.
    const bool end = static_cast<size_t>(n) < kPiece;
    for (; next < writes.size() && (writes[next].offset + writes[next].length <= position || end); ++next) {
      const Write& w = writes[next];
      if (again.size() < w.length) again.resize(w.length);
      errno = 0;
      if (::pread(fd, again.data(), w.length, static_cast<off_t>(w.offset)) != static_cast<ssize_t>(w.length))
        fail("short read of a write's bytes in", name);
      const uint8_t* at = w.ranges;
      for (uint64_t r = 0; r < w.count; ++r) {
        uint64_t offset, length;
        std::memcpy(&offset, at, sizeof offset);
        std::memcpy(&length, at + sizeof offset, sizeof length);
        at += sizeof offset + sizeof length;
        std::memcpy(again.data() + (offset - w.offset), at, length);
        at += length;
      }
      if (::pwrite(fd, again.data(), w.length, static_cast<off_t>(w.offset)) != static_cast<ssize_t>(w.length))
        fail("cannot write", name);
    }
    if (end) break;
  }
  if (!writes.empty() && ::fsync(fd) != 0) fail("cannot sync", name);
}

// Does the I/O of the change list inside tree; returns the process status.
int runMode(const std::string& tree, const std::string& changes) {
  const std::vector<uint8_t> list = readWhole(changes);
  const int dir = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("cannot open", tree);
  const uint8_t* at = list.data();
  const uint8_t* const end = list.data() + list.size();
  errno = 0;
  if (list.size() < sizeof kMagic || std::memcmp(at, kMagic, sizeof kMagic) != 0) fail("not a change list:", changes);
  at += sizeof kMagic;
  std::vector<uint8_t> piece(kPiece), again;
  std::vector<Write> writes;
  std::string name;
  while (at < end) {
    uint64_t nameLength = 0, count = 0;
    if (!takeNumber(at, end, &nameLength) || static_cast<uint64_t>(end - at) < nameLength)
      fail("cut short:", changes);
    name.assign(reinterpret_cast<const char*>(at), nameLength);
    at += nameLength;
    if (!takeNumber(at, end, &count)) fail("cut short:", changes);
    writes.clear();
    for (uint64_t i = 0; i < count; ++i) {
      Write w{};
      if (!takeNumber(at, end, &w.offset) || !takeNumber(at, end, &w.length) || !takeNumber(at, end, &w.count))
        fail("cut short:", changes);
      w.ranges = at;
      for (uint64_t r = 0; r < w.count; ++r) {
        uint64_t offset = 0, length = 0;
        if (!takeNumber(at, end, &offset) || !takeNumber(at, end, &length) ||
            static_cast<uint64_t>(end - at) < length || offset < w.offset || offset + length > w.offset + w.length)
          fail("cut short:", changes);
        at += length;
      }
      writes.push_back(w);
    }
    const int fd = ::openat(dir, name.c_str(), (writes.empty() ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) fail("cannot open", name);
    repairFile(fd, name, writes, piece.data(), again);
    if (::close(fd) != 0) fail("cannot close", name);
  }
  ::close(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "diff") == 0) {
    size_t writeGap = kPiece;
    bool changedOnly = false;
    int first = 2;
    if (argc >= first + 2 && std::strcmp(argv[first], "--write-gap") == 0) {
      writeGap = std::strtoul(argv[first + 1], nullptr, 10);
      first += 2;
    }
    if (argc >= first + 1 && std::strcmp(argv[first], "--changed-only") == 0) {
      changedOnly = true;
      first += 1;
    }
    if (argc - first >= 3)
      return diffMode(writeGap, changedOnly, argv[first], argv[first + 1], argv[first + 2], argc - first - 3,
                      argv + first + 3);
  }
  if (argc == 4 && std::strcmp(argv[1], "run") == 0) return runMode(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: floor diff [--write-gap N] [--changed-only] ORIGINAL REPAIRED CHANGES FILE...\n"
               "       floor run TREE CHANGES\n");
  return 2;
}
