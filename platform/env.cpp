/*
 * Copies getenv's result into a string; a variable set to nothing still counts as set.
 */
#include "platform/env.h"

#include <cstdlib>

namespace tessard::platform {

std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

} // namespace tessard::platform
