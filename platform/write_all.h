// Writing a whole buffer to an open descriptor, the one loop every file writer of the service
// uses. Each caller keeps its own error texts: it says how an errno becomes an Error and what a
// write that takes no bytes is called.
#pragma once

#include "base/result.h"

#include <string_view>

namespace tessard::platform {

// Writes all of `data` to `fd`, going on after a short write and after EINTR. A failed write
// returns `error_of(errno)`. A write that takes no bytes returns Error(zero_write_text), or is
// simply tried again when zero_write_text is null.
Status write_all(int fd, std::string_view data, Error (*error_of)(int), const char* zero_write_text);

} // namespace tessard::platform
