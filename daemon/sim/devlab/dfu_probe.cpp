// tessard-devlab-dfu-probe: the host side of a firmware update, run inside the device lab to
// drive the real hidapi and libusb paths without the service.
//
//   tessard-devlab-dfu-probe MODEL_ID IMAGE_FILE
//
// Sends the model's device into update mode over hidapi (unless it already waits in its
// bootloader), flashes IMAGE_FILE into its bootloader over libusb, printing
// "PROBE_PROGRESS {stage} {fraction:.3f}" for each progress report of the flash, waits for the
// device to come back and prints "PROBE_RETURNED 0x{bcd:04X}". Then it waits for its standard
// input to close (so the caller can look at the bootloader's flash first) and exits 0. Any
// failure: "PROBE_FAILED {error}" and exit 1.
#include "base/channel.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/codec.h"
#include "daemon/src/device/hid_hidapi.h"
#include "daemon/src/ota/bootloader_scan.h"
#include "daemon/src/ota/dfu_flasher.h"
#include "daemon/src/ota/usb_libusb.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tessard::devlab {
namespace {

int fail(const std::string& why) {
    std::printf("PROBE_FAILED %s\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

} // namespace
} // namespace tessard::devlab

int main(int argc, char** argv) {
    using namespace tessard;
    using devlab::fail;
    if (argc != 3) return fail("usage: tessard-devlab-dfu-probe MODEL_ID IMAGE_FILE");
    const auto model = device::find_model(argv[1]);
    if (!model || !model->dfu) return fail(std::string("no model with a bootloader: ") + argv[1]);
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) return fail(std::string("cannot read ") + argv[2]);

    auto usb = ota::make_libusb_backend();
    device::prepare_hidapi_locale();
    if (!ota::model_in_bootloader(*usb, model->id, std::nullopt)) {
        auto hid = device::make_hidapi_backend();
        if (auto s = hid->init(); !s) return fail("hid init: " + s.error().full());
        auto list = hid->enumerate();
        if (!list) return fail("hid enumerate: " + list.error().full());
        // Writes go to the vendor interface when there is one.
        const device::HidDeviceInfo* target = nullptr;
        for (const auto& i : *list) {
            if (i.vendor_id != model->vendor_id || i.product_id != model->product_id) continue;
            if (!target || (i.usage_page >= 0xFF00 && target->usage_page < 0xFF00)) target = &i;
        }
        if (!target) return fail("device not found on the HID bus");
        auto handle = hid->open(target->path);
        if (!handle) return fail("hid open: " + handle.error().full());
        if (auto s = device::send_enter_update_mode(**handle); !s) return fail("update mode: " + s.error().full());
    }

    auto [tx, rx] = make_channel<ota::FlashProgress>();
    Status flashed;
    std::thread flash([&, tx = std::move(tx)] {
        flashed = ota::flash_dfu(*usb, system_clock(), *model->dfu, image, tx);
    });
    for (;;) {
        auto got = rx.recv_for(std::chrono::milliseconds(100));
        if (auto* p = std::get_if<ota::FlashProgress>(&got)) {
            std::printf("PROBE_PROGRESS %u %.3f\n", p->stage, p->fraction);
            std::fflush(stdout);
        } else if (std::holds_alternative<Receiver<ota::FlashProgress>::Closed>(got)) {
            break; // the flash is over: its sender is gone
        }
    }
    flash.join();
    if (!flashed) return fail("flash: " + flashed.error().full());
    auto back = ota::wait_for_device_return(*usb, system_clock(), model->vendor_id, model->product_id);
    if (!back) return fail("return: " + back.error().full());
    std::printf("PROBE_RETURNED 0x%04X\n", *back);
    std::fflush(stdout);
    for (int c; (c = std::getchar()) != EOF;) {
    }
    return 0;
}
