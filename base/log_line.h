// Log lines on standard error: the text and a line feed, written whole in one call so that
// lines from several threads never interleave. A line that cannot be written is dropped: logging
// never stops the program.
#pragma once

#include <string>
#include <string_view>

namespace tessard {

// `line` and a line feed to the descriptor `fd`.
void write_line(int fd, std::string_view line);

// `line` and a line feed to standard error.
void log_line(std::string_view line);

// A value from outside (a client's text, a file name) as a log line may carry it: bytes below
// 0x20 and 0x7F written as \xNN (two upper-case hex digits), so it cannot end the line or forge
// further lines.
std::string escape_for_log(std::string_view text);

} // namespace tessard
