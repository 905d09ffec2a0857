// The catalogue entry a test names by its id, as a reference into the catalogue (the models and
// buses keep references). An id the catalogue lacks throws, so a misspelt id fails its test.
#pragma once

#include "daemon/src/device/catalogue.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace tessard::testing {

inline const device::DeviceModel& catalogue_model(std::string_view id) {
    for (const auto& m : device::device_models()) {
        if (m.id == id) return m;
    }
    throw std::logic_error("no model " + std::string(id) + " in the catalogue");
}

} // namespace tessard::testing
