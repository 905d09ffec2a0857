// tessardd: the background service of the app. It takes no arguments and reads no
// configuration; daemon/src/service/startup.h tells what it does from start to stop. This is the
// one place that picks the real hardware: hidapi for the devices, libusb for their bootloaders.
#include "daemon/src/device/hid_hidapi.h"
#include "daemon/src/ota/usb_libusb.h"
#include "daemon/src/service/firmware_ops.h"
#include "daemon/src/service/startup.h"
#include "daemon/src/service/update_ops.h"
#include "platform/registry.h"

int main() {
    // hidapi needs a UTF-8 character type; setlocale must run before any thread starts.
    tessard::device::prepare_hidapi_locale();
    tessard::service::ServiceBackends backends;
    backends.hid = tessard::device::make_hidapi_backend();
    backends.registry = tessard::platform::system_registry();
    backends.updates = tessard::service::make_update_operations();
    backends.firmware = tessard::service::make_firmware_operations(
        tessard::service::FirmwareBackend::with_usb(tessard::ota::make_libusb_backend()));
    tessard::service::service_main(std::move(backends));
}
