/*
 * Loops over write until the view of unwritten bytes is empty.
 */
#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace tessard::platform {

Status write_all(int fd, std::string_view data, Error (*error_of)(int), const char* zero_write_text) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return error_of(errno);
        }
        if (n == 0 && zero_write_text) return Error(zero_write_text);
        // Keeps the unwritten tail: of 10 bytes with 4 taken, 6 go to the next write.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace tessard::platform
