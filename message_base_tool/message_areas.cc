// Halvorne's work proper: the walk over BOARDS.DAT and the repair of each
// area's message headers.
#include <cstring>
#include <string>

#include "common/area_files.h"
#include "common/console.h"
#include "common/help_text.h"
#include "common/host_text.h"
#include "common/record_file.h"
#include "common/screens.h"
#include "message_base_tool/message_tool.h"

namespace {

// What one area's walk keeps.
struct AreaWalk {
  long messageNumber = 1;
  long long reassigned = 0;
  bool reported = false;
  int shown = 0;  // changes shown for the header in hand
};

// Gives a party not in USER.LST to the /U user: name and number.
void assignToDefaultUser(RunContext& ctx, AreaWalk& walk, uint8_t* party) {
  const char* name = userName(ctx.userIndex, ctx.defaultUserNumber);
  char field[kUserEntrySize + 1] = {};
  std::strncpy(field, name, kUserEntrySize - 1);
  lenStringFromPlain(field);
  std::memcpy(party + kPartyUserName, field, static_cast<size_t>(static_cast<uint8_t>(field[0])) + 1);
  writeLe16(party + kPartyUserNumber, static_cast<uint16_t>(ctx.defaultUserNumber));
  printAssigning(Screen::kHalvorne, name, ctx.defaultUserNumber);
  ++walk.reassigned;
  ++walk.shown;
}

// Looks one party of a header up and renumbers it where needed.
void repairParty(RunContext& ctx, AreaWalk& walk, uint8_t* party) {
  const int32_t found = findUserNumberOfField(ctx.userIndex, *ctx.nameMemo, party + kPartyUserName);
  const uint16_t stored = readLe16(party + kPartyUserNumber);
  if (found > 0 && static_cast<uint16_t>(found) == stored) return;  // right as it is (ALL or not)
  const char* name = plainFromField(party + kPartyUserName, 36);  // the scratch buffer
  if (foldLetter(name[0]) == 'A' && foldLetter(name[1]) == 'L' && foldLetter(name[2]) == 'L' && name[3] == 0)
    return;  // a message to everyone
  if (found > 0) {
    if (static_cast<uint16_t>(found) != stored) {
      walk.reported = true;
      ++walk.reassigned;
      ++walk.shown;
      printMessageLabel(walk.messageNumber);
      printReassigned(Screen::kHalvorne, name, stored, found);
    }
    writeLe16(party + kPartyUserNumber, static_cast<uint16_t>(found));
  } else {
    printMessageLabel(walk.messageNumber);
    printNotFound(Screen::kHalvorne, name);
    walk.reported = true;
    ++ctx.summary.namesNotFound;
    // An empty name keeps its number, /U or not: it is not one /U gives.
    if (name[0] != 0 && stored >= 1 && static_cast<int32_t>(stored) <= ctx.userCount)
      ++ctx.summary.namesKeepingOthers;
    // An empty name stays as it is.
    if (ctx.defaultUserNumber > 0 && name[0] != 0) assignToDefaultUser(ctx, walk, party);
  }
}

void repairSelectedArea(RunContext& ctx, const uint8_t* record, const std::string& fileName) {
  const char* name = plainFromField(record + kMessageAreaName, 40);
  printAreaHeading(name, std::strlen(name));
  repairMessageBase(ctx, fileName);
}

}  // namespace

void walkMessageAreas(RunContext& ctx) {
  RecordFile boards;
  boards.openForReading(ctx.files, dataDirectory(ctx) + "BOARDS.DAT");
  if (ctx.defaultUserNumber > ctx.userCount)
    reportFatal(ctx, "User #%ld does not exist.\n\n", static_cast<long>(ctx.defaultUserNumber));
  if (boards.broken()) reportFatalAt(ctx, boards, "Could not open BOARDS.DAT");
  disk().limitRightsTo(boards.hostPath());
  boards.seekTo(0);
  uint8_t record[kMessageAreaRecordSize];
  if (ctx.flags & AREA_ONE) {
    std::vector<std::string> tags;
    for (;;) {
      checkInterrupt(ctx);
      boards.readRecord(record, kMessageAreaRecordSize);
      if (boards.atEnd()) {
        checkFileTrouble(ctx, boards);
        noteAreaTags(ctx, "BOARDS.DAT", tags);
        noteArgumentHint(ctx, ctx.areaTag);
        reportFatal(ctx, "Could not find area filename \"%s\" in BOARDS.DAT", ctx.areaTag.c_str());
      }
      if (equalIgnoringCase(ctx.areaTag, messageAreaTag(record))) break;
      tags.push_back(messageAreaTag(record));
    }
    repairSelectedArea(ctx, record, ctx.areaTag);
  } else if (ctx.flags & AREA_ALL) {
    for (;;) {
      checkInterrupt(ctx);
      boards.readRecord(record, kMessageAreaRecordSize);
      if (boards.atEnd()) {
        checkFileTrouble(ctx, boards);
        break;
      }
      if (record[kMessageAreaBaseType] != 0) continue;
      repairSelectedArea(ctx, record, messageAreaTag(record));
    }
  }
  boards.close();
}

void repairMessageBase(RunContext& ctx, const std::string& areaFileName) {
  if (!ctx.nameMemo) ctx.nameMemo.reset(new NameMemo);
  AreaWalk walk;
  int64_t headerPosition = 0;
  const std::string path = messageDirectory(ctx) + areaFileName + ".BRD";
  const bool email = equalIgnoringCase(areaFileName, "EMAIL");
  RecordFile base;
  base.openForUpdate(ctx.files, path);
  if (base.broken()) reportFatalAt(ctx, base, "Could not open %s", areaFileName.c_str());
  base.seekTo(0);
  uint8_t header[kMessageHeaderSize];
  for (;;) {
    checkInterrupt(ctx);
    base.readRecord(header, kMessageHeaderSize);
    if (base.atEnd()) break;
    base.seekTo(headerPosition);
    // The texts are never read: the next header lies right after this
    // one's text.
    headerPosition += static_cast<int64_t>(readLe16(header + kHeaderTextLength)) +
                      static_cast<int64_t>(kMessageHeaderSize);
    ++walk.messageNumber;
    walk.shown = 0;
    uint8_t before[kMessageHeaderSize];
    std::memcpy(before, header, kMessageHeaderSize);
    repairParty(ctx, walk, header + kHeaderFirstParty);
    repairParty(ctx, walk, header + kHeaderSecondParty);
    if (email) {
      uint8_t& first = header[kHeaderFirstParty + kPartyAnonymous];
      uint8_t& second = header[kHeaderSecondParty + kPartyAnonymous];
      if (first != 0 || second != 0) {
        ++ctx.summary.anonymousCleared;
        ctx.summary.anonymousBase = areaFileName;
      }
      first = second = 0;
    }
    // A header that holds what it held is written back by not being
    // written: the file holds it already.
    if (std::memcmp(before, header, kMessageHeaderSize) != 0) {
      base.writeRecord(header, kMessageHeaderSize, walk.shown);
      if (base.troubled()) break;
    }
    base.seekTo(headerPosition);
  }
  base.close();
  checkFileTrouble(ctx, base);
  ctx.reassignedCount += walk.reassigned;
  if (walk.reported) conWrite("\n");
}
