// The screens both programs show: the banner, the start-up rows and their
// progress markers, the area heading, the report lines under it and the
// closing line.  Texts and colours are fixed, byte for byte.
#ifndef COMMON_SCREENS_H
#define COMMON_SCREENS_H

#include <cstddef>
#include <string>

// The glyphs, as code page 437 bytes.
#define GLYPH_BAR "\xDF"   // upper half block: the banner's bars
#define GLYPH_RULE "\xC4"  // horizontal rule
#define GLYPH_MARK "\xFE"  // progress marker
#define GLYPH_DOT "\xFA"   // separator

// Screen attributes.
#define ATTR_RESET "\x1b[0m"
#define ATTR_FATAL "\x1b[0;1;5;31m"  // blinking bright red
#define ATTR_MARK_DONE "\x1b[0;1;34m"

// Which of the two programs draws: the screens differ in small ways.
enum class Screen { kQuorel, kHalvorne };

void printBanner(Screen program);
void printStartupRows(Screen program);
// The column of the progress markers (row 8: STATUS.DAT, row 9: USER.LST).
int markerColumn(Screen program);
// Turns a progress marker bright, the cursor left on it.
void printMarkerDone(Screen program, int row);
// The centred heading "── Processing <label> ──" and an empty row.
void printAreaHeading(const std::string& label);
void printAreaHeading(const char* label, size_t length);
void printClosingLine(Screen program, long long count);

// The report lines.  Quorel's come after the file's label
// "(FILE.ZIP)"; Halvorne's after "(Message #n) ".
void printFileLabel(const char* fileName, size_t length);
void printMessageLabel(long messageNumber);
// "Reassigned user "NAME #OLD" to account #NEW".
void printReassigned(Screen program, const char* name, long oldNumber, long newNumber);
// "Could not find "NAME" in user list."
void printNotFound(Screen program, const char* name);
// The assignment to the /U user under a not-found line: "Assigning file
// to "NAME #N"" (Quorel) or "Assigning message to ..." (Halvorne).
void printAssigning(Screen program, const char* name, long userNumber);
// Quorel with /I: "Skipping Software Distribution System file."
void printSkippingDistribution();

#endif  // COMMON_SCREENS_H
