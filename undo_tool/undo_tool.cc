// bbs-undo's command line, the reading of the journal and the list.
#include "undo_tool/undo_tool.h"

#include <cstdio>
#include <cstring>

#include "common/platform.h"
#include "common/run_frame.h"

namespace {

const char kUsage[] = "Usage: bbs-undo JOURNAL | bbs-undo --list JOURNAL | bbs-undo --version";

// Reads the whole file at path.  False when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::vector<uint8_t>* out) {
  int h = disk().open(path, false);
  if (h < 0) return false;
  std::vector<uint8_t> chunk(1 << 16);
  bool ok = true;
  for (;;) {
    // The offset is the number of bytes gathered so far, so a short read just continues where it
    // stopped; a count of zero ends the loop.
    long n = disk().read(h, static_cast<int64_t>(out->size()), chunk.data(), chunk.size());
    // A failed read still leaves through the close below, and out keeps the bytes read before it,
    // so callers must check the result.
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->insert(out->end(), chunk.begin(), chunk.begin() + n);
  }
  disk().close(h);
  return ok;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    // High half first: 0x3f gives "3f".
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// One line per change, in the order of the run.
void listJournal(const JournalContents& j) {
  for (const JournalChange& c : j.changes) {
    // A created entry carries its own path; other entries name their file by an index into
    // j.files.
    if (c.kind == JournalChange::kCreated) {
      sayLine(shown(resolvedPath(j.header, c.createdPath)) + ": created");
    } else {
      sayLine(shown(resolvedPath(j.header, j.files[c.file])) + " " + std::to_string(c.offset) + ": " +
              hex(c.oldBytes) + " -> " + hex(c.newBytes));
    }
  }
}

}  // namespace

void sayLine(const std::string& line) {
  std::string s = line + "\n";
  writeStandardOutput(s.data(), s.size());
}

std::string shown(const std::string& data) {
  std::string s;
  // The loop variable is unsigned because bytes from 0x80 up would be negative in a signed char
  // and pass the test for control bytes. A newline in a path comes out as \x0a and cannot split
  // the line.
  for (unsigned char c : data) {
    if (c < 0x20 || c == 0x7f) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      s += b;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

std::string resolvedPath(const JournalHeader& header, const std::string& recorded) {
  bool absolute = !recorded.empty() && (recorded[0] == '/' || recorded[0] == '\\' ||
                                        (recorded.size() >= 2 && recorded[1] == ':'));
  if (absolute || header.currentFolder.empty()) return recorded;
  std::string folder = header.currentFolder;
  // back() needs a non-empty string, which the return above ensures.
  if (folder.back() != '/' && folder.back() != '\\') folder += '/';
  return folder + recorded;
}

int runBbsUndo(int argc, char** argv) {
  openStandardDescriptors();
  startProcess();
  std::string journalPath;
  bool list = false;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    sayLine("bbs-undo 1.10");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    sayLine(kUsage);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--list") == 0 && argv[2][0] != '\0') {
    list = true;
    journalPath = argv[2];
  } else if (argc == 2 && argv[1][0] != '\0' && argv[1][0] != '-') {
    journalPath = argv[1];
  } else {
    sayLine(kUsage);
    return 1;
  }
  std::vector<uint8_t> image;
  if (!readWholeFile(journalPath, &image)) {
    sayLine("Could not read undo journal " + shown(journalPath));
    return 1;
  }
  JournalContents journal = parseUndoJournal(image.data(), image.size());
  // This comes before the list branch, so a damaged journal is not listed either.
  if (journal.damaged) {
    sayLine("Refused: the journal is damaged at byte " + std::to_string(journal.damagedAt) +
            "; nothing was changed.");
    return 1;
  }
  if (journal.incompleteTail) sayLine("Note: the journal's last entry is incomplete; its bytes never reached a file.");
  if (list) {
    listJournal(journal);
    return 0;
  }
  return undoJournal(journal, dryRunRequested());
}
