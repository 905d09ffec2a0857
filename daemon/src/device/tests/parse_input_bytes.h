// parse(layout, bytes): the input parser over a test's bytes, for the tests of the input layouts.
#pragma once

#include "daemon/src/device/codec.h"
#include "daemon/tests/support/fake_hid.h"

#include <optional>

namespace tessard::device {

inline std::optional<InputSample> parse(InputLayout layout, const tessard::testing::Bytes& b) {
    return parse_input(layout, b);
}

} // namespace tessard::device
