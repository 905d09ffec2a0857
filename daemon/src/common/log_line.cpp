/*
 * Writes a line of text and its newline to a file descriptor, with standard error as the log's
 * target.
 */
#include "daemon/src/common/log_line.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace tessard {

void write_line(int fd, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Any other error, or a count of zero, silently drops the rest.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void log_line(std::string_view line) { write_line(STDERR_FILENO, line); }

} // namespace tessard
