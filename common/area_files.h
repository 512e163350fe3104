// The data files of the areas: which listing (.DIR) or message file
// (.BRD) each area of UPLOADS.DAT or BOARDS.DAT names, built as the walks
// build them.  Used to look at them all before the first write, and by
// bbs-undo to know which files a repair of a BBS may change.
#ifndef COMMON_AREA_FILES_H
#define COMMON_AREA_FILES_H

#include <string>
#include <vector>

#include "common/record_file.h"

// The DOS path of the listing of a UPLOADS.DAT record.
std::string listingPathOf(const uint8_t* areaRecord, const std::string& dataDir);
// The tag (file name) of a UPLOADS.DAT or BOARDS.DAT record.
std::string fileAreaTag(const uint8_t* areaRecord);
std::string messageAreaTag(const uint8_t* areaRecord);

// The listing of every area of UPLOADS.DAT in dataDir, in file order, or
// of the first whose tag is tag (ignoring the case of a to z) when tag is
// given.  False when UPLOADS.DAT cannot be read.
bool fileAreaListings(FileSet& files, const std::string& dataDir, const std::string* tag,
                      std::vector<std::string>* dosPaths);
// The message file of every area of BOARDS.DAT in dataDir (only the local
// ones when localOnly), in file order, or, when tag is given and an area
// has it, the file of that tag as typed.  False when BOARDS.DAT cannot be
// read.
bool messageAreaBases(FileSet& files, const std::string& dataDir, const std::string& messageDir,
                      const std::string* tag, bool localOnly, std::vector<std::string>* dosPaths);

#endif  // COMMON_AREA_FILES_H
