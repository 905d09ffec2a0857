// Feeds arbitrary bytes to both manifest readers; they must answer, never crash.
#include "daemon/src/ota/manifest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)tessard::ota::parse_manifest(body);
    (void)tessard::ota::parse_firmware_manifest(body);
    return 0;
}
