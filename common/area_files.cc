/*
 * Turns area records into the DOS paths of their data files. The two list functions walk an area
 * list record by record, pass each record to the tag and path helpers and append to dosPaths,
 * which they do not clear. A tag that no area has still returns true, with nothing appended.
 */
#include "common/area_files.h"

#include "common/host_records.h"
#include "common/host_text.h"

std::string listingPathOf(const uint8_t* record, const std::string& dataDir) {
  // The folder and the tag are joined with nothing between them, so either folder must bring its
  // own closing separator.
  std::string folder = (record[kFileAreaFlags] & OWN_LISTING_PATH)
                           ? std::string(plainFromField(record + kFileAreaPath, kFileAreaRecordSize - kFileAreaPath - 1))
                           : dataDir;
  return folder + fileAreaTag(record) + ".DIR";
}

std::string fileAreaTag(const uint8_t* record) { return plainFromField(record + kFileAreaFileName, 12); }

std::string messageAreaTag(const uint8_t* record) {
  return plainFromField(record + kMessageAreaFileName, kMessageAreaRecordSize - kMessageAreaFileName - 1);
}

bool fileAreaListings(FileSet& files, const std::string& dataDir, const std::string* tag,
                      std::vector<std::string>* dosPaths) {
  RecordFile list;
  list.openForReading(files, dataDir + "UPLOADS.DAT");
  if (list.broken()) return false;
  // The folders an area list names go no further than its owner could.
  disk().limitRightsTo(list.hostPath());
  uint8_t record[kFileAreaRecordSize];
  for (;;) {
    list.readRecord(record, kFileAreaRecordSize);
    if (list.atEnd()) break;
    if (tag && !equalIgnoringCase(fileAreaTag(record), *tag)) continue;
    dosPaths->push_back(listingPathOf(record, dataDir));
    if (tag) break;
  }
  // Asked before the list is closed. After a read error the paths found so far stay in dosPaths,
  // so the caller must look at the result.
  const bool ok = !list.readError();
  list.close();
  return ok;
}

bool messageAreaBases(FileSet& files, const std::string& dataDir, const std::string& messageDir,
                      const std::string* tag, bool localOnly, std::vector<std::string>* dosPaths) {
  RecordFile boards;
  boards.openForReading(files, dataDir + "BOARDS.DAT");
  if (boards.broken()) return false;
  disk().limitRightsTo(boards.hostPath());
  uint8_t record[kMessageAreaRecordSize];
  for (;;) {
    boards.readRecord(record, kMessageAreaRecordSize);
    if (boards.atEnd()) break;
    if (tag) {
      if (!equalIgnoringCase(*tag, messageAreaTag(record))) continue;
      // With a tag, localOnly plays no part: the first area that matches is taken whatever its
      // base type.
      dosPaths->push_back(messageDir + *tag + ".BRD");
      break;
    }
    if (localOnly && record[kMessageAreaBaseType] != 0) continue;
    dosPaths->push_back(messageDir + messageAreaTag(record) + ".BRD");
  }
  const bool ok = !boards.readError();
  boards.close();
  return ok;
}
