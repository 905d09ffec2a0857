// Fuzz target for the profile reader: any input either fails with a message or gives a
// configuration whose written text reads back to the same configuration and writes identically.
#include "daemon/src/device/profile_toml.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessard::device;
    auto read = config_from_toml(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!read) {
        if (read.error().message().empty()) std::abort();
        return 0;
    }
    const std::string text = config_to_toml(*read);
    auto again = config_from_toml(text);
    if (!again || !(*again == *read) || config_to_toml(*again) != text) std::abort();
    return 0;
}
