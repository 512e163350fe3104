// The host's record files: their record sizes and the offsets of the
// fields these programs use.  Numbers are little-endian; texts are
// length-prefixed strings (a length byte, then that many characters).
#ifndef COMMON_HOST_RECORDS_H
#define COMMON_HOST_RECORDS_H

#include <cstddef>
#include <cstdint>

// STATUS.DAT: one record.
const size_t kStatusRecordSize = 5666;
const size_t kStatusDataDirectory = 0;      // the data folder, a text
const size_t kStatusMessageDirectory = 320; // the message folder, a text

// USER.LST: record 0 belongs to no user; record k is user number k.
const size_t kUserRecordSize = 2089;
const size_t kUserName = 0;  // a text

// UPLOADS.DAT: one record per file area, no header.
const size_t kFileAreaRecordSize = 237;
const size_t kFileAreaName = 0;        // length byte and up to 40 characters
const size_t kFileAreaFileName = 41;   // length byte and up to 12 characters: the area tag
const size_t kFileAreaPath = 54;       // length byte and text, to the record's end
const size_t kFileAreaFlags = 163;
const uint8_t OWN_LISTING_PATH = 4;    // the listing lies in the area's path

// A listing (.DIR): record 0 the header, then one record per file.
const size_t kListingRecordSize = 146;
const size_t kListingFileCount = 79;       // header: signed 16-bit count of file records
const size_t kListingFileName = 0;         // length byte and text, to the record's end
const size_t kListingUploaderNumber = 81;  // signed 16-bit
const size_t kListingUploaderName = 83;    // length byte and up to 36 characters

// BOARDS.DAT: one record per message area.
const size_t kMessageAreaRecordSize = 223;
const size_t kMessageAreaName = 0;        // length byte and up to 40 characters
const size_t kMessageAreaFileName = 41;   // length byte and text, to the record's end: the area tag
const size_t kMessageAreaBaseType = 158;  // 0: a local base

// A message base (.BRD): headers, each followed by textLength bytes.
const size_t kMessageHeaderSize = 344;
const size_t kHeaderTextLength = 4;  // unsigned 16-bit
const size_t kHeaderFirstParty = 8;
const size_t kHeaderSecondParty = 130;
// Offsets inside a party's block.
const size_t kPartyAnonymous = 0;
const size_t kPartyUserNumber = 1;  // unsigned 16-bit
const size_t kPartyUserName = 85;   // length byte and up to 36 characters

#endif  // COMMON_HOST_RECORDS_H
