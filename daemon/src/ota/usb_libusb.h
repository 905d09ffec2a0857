// The UsbBackend over libusb-1.0: a new libusb context for every new_context().
#pragma once

#include "daemon/src/ota/usb_backend.h"

#include <memory>

namespace tessard::ota {

std::shared_ptr<UsbBackend> make_libusb_backend();

// A process-wide instance of it.
UsbBackend& libusb_backend();

} // namespace tessard::ota
