// The one seam between the service and HID hardware.
//
// Everything above this header (codec, input, supervisor) talks to devices only through
// HidBackend and HidHandle; the real implementation sits on hidapi (hid_hidapi.h), the
// simulated one on in-process device models (daemon/sim/sim_hid_bus.h). All calls are blocking
// and are made from one thread only (the supervisor's); implementations need no locking of
// their own for that caller.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessard::device {

// Largest report any supported device sends or takes; reads use a buffer of this size.
inline constexpr std::size_t kMaxReportLen = 64;

// One HID interface (top-level collection) found on the bus.
struct HidDeviceInfo {
    std::string path; // opaque; opens the interface. Several collections may share one path.
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t release_number = 0; // bcdDevice
    std::uint16_t usage_page = 0;     // 0xFF00 and above: vendor-defined
    // The interface's product string as UTF-8; absent when the device reports none or it does
    // not convert to text.
    std::optional<std::string> product;

    bool operator==(const HidDeviceInfo&) const = default;
};

// An open interface. Destroying it closes it.
class HidHandle {
public:
    virtual ~HidHandle() = default;

    // Writes one output report: the whole buffer, report id in byte 0. The byte count the
    // library reports is not passed on; the error is the library's text.
    virtual Status write(std::span<const std::uint8_t> report) = 0;

    // Reads one input report into `buffer`, waiting at most `timeout_ms` (0: do not wait;
    // negative: wait until a report arrives). Returns the number of bytes read, 0 when nothing
    // arrived in time. Only buffer[0, n) belongs to this report.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buffer, std::int32_t timeout_ms) = 0;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;

    // Initialises the library. Called once before anything else.
    virtual Status init() = 0;

    // Every HID interface on the bus, in the library's order. An empty bus is an empty list.
    virtual Result<std::vector<HidDeviceInfo>> enumerate() = 0;

    // Opens an interface by its path.
    virtual Result<std::unique_ptr<HidHandle>> open(const std::string& path) = 0;
};

} // namespace tessard::device
