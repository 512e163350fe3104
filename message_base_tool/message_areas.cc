// Halvorne's work proper: the walk over BOARDS.DAT and the repair of each
// area's message headers.
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/host_text.h"
#include "common/record_file.h"
#include "message_base_tool/message_tool.h"

namespace {

// What one area's walk keeps.
struct AreaWalk {
  long messageNumber = 1;
  long long reassigned = 0;
  // Set by a reassignment and by a name not found alike; it decides whether a blank line closes
  // the area's messages.
  bool reported = false;
};

void printMessageLabel(long messageNumber) {
  conWrite("\x1b[1;30m(\x1b[0mMessage #\x1b[1m");
  conNumber(messageNumber);
  conWrite("\x1b[30m) ");
}

// Looks one party of a header up and renumbers it where needed.
void repairParty(RunContext& ctx, AreaWalk& walk, uint8_t* party) {
  // No other text may be converted into that buffer before the messages below have printed the
  // name.
  const char* name = plainFromField(party + kPartyUserName, 36);  // the scratch buffer
  const uint16_t stored = readLe16(party + kPartyUserNumber);
  // Matches the whole name in any case, so "Allen" is still looked up. A shorter name fails at its
  // terminating zero, before anything past it is read.
  if (foldLetter(name[0]) == 'A' && foldLetter(name[1]) == 'L' && foldLetter(name[2]) == 'L' && name[3] == 0)
    return;  // a message to everyone
  const int32_t found = findUserNumber(ctx, name);
  if (found > 0) {
    // Compared in the 16 bits that the field can hold. Compared in full, user 70000, stored as
    // 4464, would be reported again on every run.
    if (static_cast<uint16_t>(found) != stored) {
      walk.reported = true;
      ++walk.reassigned;
      printMessageLabel(walk.messageNumber);
      conWrite("\x1b[34mReassigned user \x1b[0;34m\"\x1b[1;37m");
      conData(name);
      conWrite(" #");
      conNumber(stored);
      conWrite("\x1b[0;34m\" \x1b[1mto account \x1b[37m#");
      conNumber(found);
      conWrite("\x1b[0m\n");
    }
    writeLe16(party + kPartyUserNumber, static_cast<uint16_t>(found));
  } else {
    // The stored number is left as it is when the name is unknown.
    printMessageLabel(walk.messageNumber);
    conWrite("\x1b[31mCould not find \x1b[0;31m\"\x1b[1m");
    conData(name);
    conWrite("\x1b[0;31m\" \x1b[1min user list.\x1b[0m\n");
    walk.reported = true;
  }
}

void repairSelectedArea(RunContext& ctx, const uint8_t* record) {
  const char* name = plainFromField(record + kMessageAreaName, 40);
  printAreaHeading(name, std::strlen(name));
  repairMessageBase(ctx);
}

}  // namespace

void walkMessageAreas(RunContext& ctx) {
  RecordFile boards;
  boards.openForReading(dataDirectory(ctx) + "BOARDS.DAT");
  if (boards.broken()) reportFatalAt(boards, "Could not open BOARDS.DAT");
  boards.seekTo(0);
  uint8_t record[kMessageAreaRecordSize];
  // The file name field runs to the record's end, less its length byte.
  const size_t fileNameCapacity = kMessageAreaRecordSize - kMessageAreaFileName - 1;
  if (ctx.flags & AREA_ONE) {
    for (;;) {
      checkInterrupt();
      boards.readRecord(record, kMessageAreaRecordSize);
      // A failed read may also show as the end, so file trouble is reported before the tag is
      // declared missing.
      if (boards.atEnd()) checkFileTrouble(boards);
      if (boards.atEnd())
        reportFatal("Could not find area filename \"%s\" in BOARDS.DAT", ctx.areaTag.c_str());
      if (equalIgnoringCase(ctx.areaTag, plainFromField(record + kMessageAreaFileName, fileNameCapacity)))
        break;
    }
    // Takes the tag as typed, not as the record spells it.
    ctx.areaFileName = ctx.areaTag;
    repairSelectedArea(ctx, record);
  } else if (ctx.flags & AREA_ALL) {
    for (;;) {
      checkInterrupt();
      boards.readRecord(record, kMessageAreaRecordSize);
      if (boards.atEnd()) {
        checkFileTrouble(boards);
        break;
      }
      // Only the walk over all areas tests this byte; an area chosen by its tag is repaired
      // whatever the byte holds.
      if (record[kMessageAreaBaseType] != 0) continue;
      ctx.areaFileName = plainFromField(record + kMessageAreaFileName, fileNameCapacity);
      repairSelectedArea(ctx, record);
    }
  }
  boards.close();
}

// Expects ctx.areaFileName to be set by the walk. Follows the chain of headers from offset 0,
// rewriting each in place, until no further header can be read.
void repairMessageBase(RunContext& ctx) {
  AreaWalk walk;
  int64_t headerPosition = 0;
  const std::string path = messageDirectory(ctx) + ctx.areaFileName + ".BRD";
  const bool email = equalIgnoringCase(ctx.areaFileName, "EMAIL");
  RecordFile base;
  base.openForUpdate(path);
  if (base.broken()) reportFatalAt(base, "Could not open %s", ctx.areaFileName.c_str());
  base.seekTo(0);
  uint8_t header[kMessageHeaderSize];
  for (;;) {
    checkInterrupt();
    base.readRecord(header, kMessageHeaderSize);
    if (base.atEnd()) break;
    // Reading moved the position past the header, so it goes back to the header's start for the
    // write below. Only then may headerPosition advance: with a text length of 100 it grows by 100
    // plus the header size.
    base.seekTo(headerPosition);
    // The texts are never read: the next header lies right after this
    // one's text.
    headerPosition += static_cast<int64_t>(readLe16(header + kHeaderTextLength)) +
                      static_cast<int64_t>(kMessageHeaderSize);
    ++walk.messageNumber;
    repairParty(ctx, walk, header + kHeaderFirstParty);
    repairParty(ctx, walk, header + kHeaderSecondParty);
    // In the EMAIL base both parties lose their anonymous mark, even where no user number changes.
    if (email) {
      header[kHeaderFirstParty + kPartyAnonymous] = 0;
      header[kHeaderSecondParty + kPartyAnonymous] = 0;
    }
    base.writeRecord(header, kMessageHeaderSize);
    // Ends the walk at the first failed write; the trouble itself is reported once the file is
    // closed.
    if (base.troubled()) break;
    // The write ended at this header's text, which has to be skipped.
    base.seekTo(headerPosition);
  }
  base.close();
  checkFileTrouble(base);
  reassignedCount += walk.reassigned;
  if (walk.reported) conWrite("\n");
}
