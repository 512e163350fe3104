// Quorel's work proper: the walk over UPLOADS.DAT and the repair of each
// area's listing file.
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/host_text.h"
#include "common/record_file.h"
#include "file_base_tool/file_tool.h"

namespace {

const char kDistributionName[] = "Software Distribution System";

std::string fieldText(const uint8_t* record, size_t offset, size_t capacity) {
  return plainFromField(record + offset, capacity);
}

void dataSink(const char* bytes, size_t count) { conData(bytes, count); }

// "(FILE.ZIP)" before a report, from the listing record's file name; the
// scratch buffer keeps what it holds.
void printFileLabel(const uint8_t* record) {
  conWrite("\x1b[1;30m(\x1b[0m");
  emitPlainField(record + kListingFileName, kListingRecordSize - 1, dataSink);
  conWrite("\x1b[1;30m)");
}

// Gives the file of a missing uploader to the /U user: name and number.
void assignToDefaultUser(RunContext& ctx, uint8_t* record) {
  const char* name = userName(ctx, defaultUserNumber);
  char field[kUserEntrySize + 1] = {};
  std::strncpy(field, name, kUserEntrySize - 1);
  lenStringFromPlain(field);
  std::memcpy(record + kListingUploaderName, field, static_cast<size_t>(field[0]) + 1);
  writeLe16(record + kListingUploaderNumber, static_cast<uint16_t>(defaultUserNumber));
  conWrite("\x1b[17C\x1b[1;34mAssigning file to \x1b[0;34m\"\x1b[1;37m");
  conData(name);
  conWrite(" #");
  conNumber(defaultUserNumber);
  conWrite("\x1b[0;34m\"\x1b[0m\n");
  ++reassignedCount;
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

}  // namespace

void walkFileAreas(RunContext& ctx) {
  const std::string path = dataDirectory(ctx) + "UPLOADS.DAT";
  RecordFile list;
  list.openForReading(path);
  if (defaultUserNumber > ctx.userCount)
    reportFatal("User #%ld does not exist.\n\n", static_cast<long>(defaultUserNumber));
  if (list.broken()) reportFatalAt(list, "Could not open %s", path.c_str());
  int32_t position = 0;
  uint8_t record[kFileAreaRecordSize];
  char heading[64];
  for (;;) {
    checkInterrupt();
    list.readRecord(record, kFileAreaRecordSize);
    if (list.atEnd()) {
      checkFileTrouble(list);
      // Only whole records are areas: a tag that no whole record names is
      // not there, also when the list holds no whole record at all.
      if (ctx.flags & AREA_ONE) reportFatal("Could not find area \"%s\"", ctx.areaTag.c_str());
      break;
    }
    if ((ctx.flags & AREA_ONE) &&
        !equalIgnoringCase(fieldText(record, kFileAreaFileName, 12), ctx.areaTag)) {
      ++position;
      continue;
    }
    printAreaHeading(heading, headingLabel(record, position, heading));
    if (record[kFileAreaFlags] & OWN_LISTING_PATH)
      ctx.areaPath = fieldText(record, kFileAreaPath, kFileAreaRecordSize - kFileAreaPath - 1);
    else
      ctx.areaPath = dataDirectory(ctx);
    ctx.areaFileName = fieldText(record, kFileAreaFileName, 12);
    repairFileListing(ctx);
    ++position;
    if (ctx.flags & AREA_ONE) break;
  }
  list.close();
}

void repairFileListing(RunContext& ctx) {
  const std::string path = ctx.areaPath + ctx.areaFileName + ".DIR";
  RecordFile listing;
  listing.openForUpdate(path);
  if (listing.broken()) reportFatalAt(listing, "Could not open %s", path.c_str());
  uint8_t record[kListingRecordSize];
  listing.readRecord(record, kListingRecordSize);
  if (listing.atEnd()) {
    listing.close();
    checkFileTrouble(listing);
    return;
  }
  int32_t remaining = static_cast<int16_t>(readLe16(record + kListingFileCount));
  int64_t k = 1;
  bool reported = false;
  while (remaining > 0) {
    checkInterrupt();
    --remaining;
    listing.readRecord(record, kListingRecordSize);
    if (listing.atEnd()) break;
    // The uploader is looked up and shown straight from the scratch
    // buffer; the file name is never converted, only written into the
    // console for a report.
    const char* scratch = plainFromField(record + kListingUploaderName, 36);
    const int16_t stored = static_cast<int16_t>(readLe16(record + kListingUploaderNumber));
    const int32_t found = findUserNumber(ctx, scratch);
    if (found > 0) {
      if (stored != static_cast<int16_t>(found)) {
        printFileLabel(record);
        conWrite(" \x1b[34mReassigned user \x1b[0;34m\"\x1b[1;37m");
        conData(scratch);
        conWrite(" #");
        conNumber(stored);
        conWrite("\x1b[0;34m\" \x1b[1mto account \x1b[37m#");
        conNumber(found);
        conWrite("\n");
        ++reassignedCount;
        reported = true;
      }
      writeLe16(record + kListingUploaderNumber, static_cast<uint16_t>(found));
    } else {
      reported = true;
      printFileLabel(record);
      if ((ctx.flags & SKIP_DISTRIBUTION) && equalIgnoringCase(scratch, kDistributionName)) {
        conWrite(" \x1b[33mSkipping Software Distribution System file.\x1b[0m\n");
      } else {
        conWrite(" \x1b[31mCould not find \x1b[0;31m\"\x1b[1m");
        conData(scratch);
        conWrite("\x1b[0;31m\" \x1b[1min user list.\x1b[0m\n");
        if (defaultUserNumber > 0) assignToDefaultUser(ctx, record);
      }
    }
    listing.seekTo(static_cast<int64_t>(kListingRecordSize) * k);
    listing.writeRecord(record, kListingRecordSize);
    if (listing.troubled()) break;
    ++k;
  }
  if (reported) conWrite("\n");
  listing.close();
  checkFileTrouble(listing);
}
