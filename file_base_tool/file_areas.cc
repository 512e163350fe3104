// Quorel's work proper: the walk over UPLOADS.DAT and the repair of each
// area's listing file.
#include <cstring>
#include <string>

#include "common/area_files.h"
#include "common/console.h"
#include "common/help_text.h"
#include "common/host_text.h"
#include "common/record_file.h"
#include "common/screens.h"
#include "file_base_tool/file_tool.h"

namespace {

const char kDistributionName[] = "Software Distribution System";

void dataSink(const char* bytes, size_t count) { conData(bytes, count); }

// "(FILE.ZIP)" before a report, from the listing record's file name; the
// scratch buffer keeps what it holds.
void printListedFile(const uint8_t* record) {
  conWrite("\x1b[1;30m(\x1b[0m");
  emitPlainField(record + kListingFileName, kListingRecordSize - 1, dataSink);
  conWrite("\x1b[1;30m)");
}

// Gives the file of a missing uploader to the /U user: name and number.
void assignToDefaultUser(RunContext& ctx, uint8_t* record) {
  const char* name = userName(ctx.userIndex, ctx.defaultUserNumber);
  char field[kUserEntrySize + 1] = {};
  std::strncpy(field, name, kUserEntrySize - 1);
  lenStringFromPlain(field);
  std::memcpy(record + kListingUploaderName, field, static_cast<size_t>(static_cast<uint8_t>(field[0])) + 1);
  writeLe16(record + kListingUploaderNumber, static_cast<uint16_t>(ctx.defaultUserNumber));
  printAssigning(Screen::kQuorel, name, ctx.defaultUserNumber);
  ++ctx.reassignedCount;
}

// "Name #position" of an area record, into label (room for 40 characters,
// " #" and a 16-bit number); returns its length.
size_t headingLabel(const uint8_t* record, int32_t position, char (&label)[64]) {
  const char* name = plainFromField(record + kFileAreaName, 40);
  const size_t length = std::strlen(name);
  std::memcpy(label, name, length);
  char* p = label + length;
  *p++ = ' ';
  *p++ = '#';
  int number = static_cast<int16_t>(position & 0xFFFF);
  unsigned magnitude = number < 0 ? static_cast<unsigned>(-number) : static_cast<unsigned>(number);
  if (number < 0) *p++ = '-';
  char digits[8];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  while (n > 0) *p++ = digits[--n];
  return static_cast<size_t>(p - label);
}

// The tags of every whole record of UPLOADS.DAT, for the hint after
// "Could not find area".
std::vector<std::string> areaTags(RunContext& ctx) {
  std::vector<std::string> tags;
  FileSet quiet;
  quiet.paths = &ctx.paths;
  RecordFile list;
  list.openForReading(quiet, dataDirectory(ctx) + "UPLOADS.DAT");
  uint8_t record[kFileAreaRecordSize];
  for (int i = 0; i < 10000; ++i) {
    list.readRecord(record, kFileAreaRecordSize);
    if (list.atEnd()) break;
    tags.push_back(fileAreaTag(record));
  }
  return tags;
}

}  // namespace

void walkFileAreas(RunContext& ctx) {
  const std::string path = dataDirectory(ctx) + "UPLOADS.DAT";
  RecordFile list;
  list.openForReading(ctx.files, path);
  if (ctx.defaultUserNumber > ctx.userCount)
    reportFatal(ctx, "User #%ld does not exist.\n\n", static_cast<long>(ctx.defaultUserNumber));
  if (list.broken()) reportFatalAt(ctx, list, "Could not open %s", path.c_str());
  disk().limitRightsTo(list.hostPath());
  int32_t position = 0;
  uint8_t record[kFileAreaRecordSize];
  char heading[64];
  for (;;) {
    checkInterrupt(ctx);
    list.readRecord(record, kFileAreaRecordSize);
    if (list.atEnd()) {
      checkFileTrouble(ctx, list);
      // Only whole records are areas: a tag that no whole record names is
      // not there, also when the list holds no whole record at all.
      if (ctx.flags & AREA_ONE) {
        noteAreaTags(ctx, "UPLOADS.DAT", areaTags(ctx));
        noteArgumentHint(ctx, ctx.areaTag);
        reportFatal(ctx, "Could not find area \"%s\"", ctx.areaTag.c_str());
      }
      break;
    }
    if ((ctx.flags & AREA_ONE) && !equalIgnoringCase(fileAreaTag(record), ctx.areaTag)) {
      ++position;
      continue;
    }
    printAreaHeading(heading, headingLabel(record, position, heading));
    repairFileListing(ctx, listingPathOf(record, dataDirectory(ctx)));
    ++position;
    if (ctx.flags & AREA_ONE) break;
  }
  list.close();
}

void repairFileListing(RunContext& ctx, const std::string& path) {
  if (!ctx.nameMemo) ctx.nameMemo.reset(new NameMemo);
  RecordFile listing;
  listing.openForUpdate(ctx.files, path);
  if (listing.broken()) reportFatalAt(ctx, listing, "Could not open %s", path.c_str());
  uint8_t record[kListingRecordSize];
  listing.readRecord(record, kListingRecordSize);
  if (listing.atEnd()) {
    listing.close();
    checkFileTrouble(ctx, listing);
    return;
  }
  int32_t remaining = static_cast<int16_t>(readLe16(record + kListingFileCount));
  int64_t k = 1;
  bool reported = false;
  while (remaining > 0) {
    checkInterrupt(ctx);
    --remaining;
    listing.readRecord(record, kListingRecordSize);
    if (listing.atEnd()) break;
    // The uploader is looked up by its field (the same field record after
    // record once); the file name is never converted, only written into
    // the console for a report.
    const int32_t found = findUserNumberOfField(ctx.userIndex, *ctx.nameMemo, record + kListingUploaderName);
    const int16_t stored = static_cast<int16_t>(readLe16(record + kListingUploaderNumber));
    if (found > 0 && stored == static_cast<int16_t>(found)) {
      ++k;  // right as it is: nothing to show, nothing to write
      continue;
    }
    const char* scratch = plainFromField(record + kListingUploaderName, 36);
    int shown = 0;
    bool changed = false;
    if (found > 0) {
      if (stored != static_cast<int16_t>(found)) {
        printListedFile(record);
        printReassigned(Screen::kQuorel, scratch, stored, found);
        ++ctx.reassignedCount;
        ++shown;
        reported = true;
      }
      writeLe16(record + kListingUploaderNumber, static_cast<uint16_t>(found));
      changed = stored != static_cast<int16_t>(found);
    } else {
      reported = true;
      printListedFile(record);
      if ((ctx.flags & SKIP_DISTRIBUTION) && equalIgnoringCase(scratch, kDistributionName)) {
        printSkippingDistribution();
      } else {
        printNotFound(Screen::kQuorel, scratch);
        ++ctx.summary.namesNotFound;
        if (stored >= 1 && stored <= ctx.userCount) ++ctx.summary.namesKeepingOthers;
        if (ctx.defaultUserNumber > 0) {
          assignToDefaultUser(ctx, record);
          ++shown;
          changed = true;
        }
      }
    }
    // A record that holds what it held is written back by not being
    // written: the file holds it already.
    if (changed) {
      listing.seekTo(static_cast<int64_t>(kListingRecordSize) * k);
      listing.writeRecord(record, kListingRecordSize, shown);
      if (listing.troubled()) break;
    }
    ++k;
  }
  if (reported) conWrite("\n");
  listing.close();
  checkFileTrouble(ctx, listing);
}
