// Text for standard error and for bbs-undo's lines: whatever the bytes,
// what reaches a terminal is text, never a command.
//
//   DOS text (a name or path from the BBS's files, or built from them):
//     bytes 0x20 to 0x7E as they are, 0x80 to 0xFF as their code page 437
//     letters in UTF-8, every byte below 0x20 and 0x7F as \xNN;
//   host text (a path from BBS, BBS_DRIVE_X, the current folder, a folder
//     read): well-formed UTF-8 as it is, except U+0080 to U+009F; those,
//     every byte below 0x20, 0x7F and every byte of a malformed sequence
//     as \xNN.  Where host names are code page 437 bytes (Windows), host
//     text is shown as DOS text.
#ifndef COMMON_SHOWN_TEXT_H
#define COMMON_SHOWN_TEXT_H

#include <string>

std::string shownDosText(const std::string& bytes);
std::string shownHostText(const std::string& bytes);

#endif  // COMMON_SHOWN_TEXT_H
