/*
 * Gathers a line and its line feed in one buffer for the descriptor, and turns control bytes in
 * outside text into visible escapes.
 */
#include "base/log_line.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tessard {

void write_line(int fd, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write has written nothing, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void log_line(std::string_view line) { write_line(STDERR_FILENO, line); }

std::string escape_for_log(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned bytes keep UTF-8 above 0x7F out of the escape branch; 0x1B becomes \x1B.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += char(c);
        }
    }
    return out;
}

} // namespace tessard
