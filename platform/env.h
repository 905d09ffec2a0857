// Environment lookups, kept in one place so tests can see what the programs read.
#pragma once

#include <optional>
#include <string>

namespace tessard::platform {

// The variable's value, or none when it is not set.
std::optional<std::string> env_var(const char* name);

} // namespace tessard::platform
