// The console: an 80-column colour text screen on standard output.
//
// The programs write two kinds of text into it.  Program text (conWrite)
// is the system's own screens: code page 437 bytes, line breaks and the
// ANSI sequences for attributes, cursor up and cursor forward.  Data text
// (conData) comes from the host's files or the command line; every byte of
// it is a glyph and never acts on the terminal.
//
// How the stream reaches the user is chosen by BBS_CONSOLE:
//   cp437  the stream as it stands, byte for byte;
//   ansi   for a terminal: glyphs as UTF-8, control bytes of data shown as
//          glyphs, the wrap after column 80 made immediate; NO_COLOR drops
//          the attribute sequences;
//   text   the screen the stream draws, as plain UTF-8 rows;
//   auto   (or unset) ansi on a terminal that carries out the sequences
//          and is at least 80 columns wide (one that reports no width
//          counts as 80), text otherwise.
// The values are taken in any letter case.
#ifndef COMMON_CONSOLE_H
#define COMMON_CONSOLE_H

#include <cstdarg>
#include <cstddef>
#include <string>

enum class ConsoleMode { kCp437, kAnsi, kText };

// Reads BBS_CONSOLE and NO_COLOR and sets the console up.  On a value it
// does not know it prints one line naming the accepted values and returns
// false; nothing else has been written then.
bool consoleSetup();
// Sets the console up directly (tests).
void consoleSetupMode(ConsoleMode mode, bool noColor);
ConsoleMode consoleMode();

// Writes program text.
void conWrite(const char* text);
void conWrite(const char* text, size_t count);
void conWrite(const std::string& text);
// Writes data text: every byte is shown as its glyph.
void conData(const char* text);
void conData(const char* text, size_t count);
void conData(const std::string& text);
// Writes a number in decimal.
void conNumber(long long value);
// A function whose argument f is a printf format and whose arguments from
// a on are its values (a = 0: a va_list): the compiler checks the two
// match, as it does for printf.
#if defined(__GNUC__)
#define PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define PRINTF_FORMAT(f, a)
#endif

// Formatted output: the literal parts of fmt are program text, every %s
// value is data text; %d, %ld, %lld and %u print numbers, %% a percent sign.
void conPrintf(const char* fmt, ...) PRINTF_FORMAT(1, 2);
void conVprintf(const char* fmt, va_list args) PRINTF_FORMAT(1, 0);

// Clears the screen; the cursor goes to column 1, row 1.
void conClear();
// Places the cursor at a 1-based column and row.
void conGoto(int column, int row);

// Hands everything written so far to standard output.
void conFlush();
// Flushes and, in text mode, writes the rows still on the screen.  Every
// way out of a program ends with this.
void conFinish();


#endif  // COMMON_CONSOLE_H
