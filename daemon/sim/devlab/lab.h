// The device lab: a umockdev testbed holding simulated HID devices, played through the device
// models (daemon/sim/sim_device.h) over the hidraw pseudo-terminals, with a command run inside.
//
// Every device is a usb_device -> usb_interface -> hid -> hidraw chain with the model's USB
// ids, release number, product string and a report descriptor whose usage page tells the
// generic-page (input) interface from the vendor-page (control) one. The lab answers the hidraw
// ioctls hidapi needs, frames what the host writes by the known report sizes, hands each report
// to the model, and writes the model's replies and input reports back one report per read.
//
// Control commands (control socket, one per line, answered "ok" or "error: ..."; also the
// scenario's timeline):
//   unplug NAME                 the device leaves the bus (and loses unsaved settings); a host
//                               still holding its hidraw nodes sees its reads fail
//   plug NAME                   it comes back (a fresh device node)
//   release NAME 0x0200         its release number from now on (read at the next connection)
//   input NAME key=value ...    sets its input state (pedals: throttle brake clutch
//                               throttle_raw brake_raw clutch_raw; handbrake: button value
//                               value_raw; button box: buttons; wheel hub: buttons_low
//                               buttons_high mode led_state led_brightness; shifter: gear
//                               button_a button_b)
//   raw NAME HEX                queues one raw input report
//   state NAME                  answers "ok plugged=1 release=0x0100 commits=N update_mode=0
//                               bootloader=0"
//   after_flash NAME 0xBCD|none the release the device returns with when its bootloader is told
//                               to leave (none: it stays away); default 0x0100
//   flash NAME ADDRESS LENGTH   answers "ok HEX": the bootloader's flash (FF where erased)
// The log gets one line per report the devices received ("rx NAME input|control HEX") and one
// per bus event ("plug NAME", "unplug NAME", "update_mode NAME", "release NAME 0xBCD",
// "bootloader NAME 0xSENTINEL", "bootloader_gone NAME").
//
// Update mode: a device with a DFU descriptor that takes the update-mode report leaves the bus
// and its bootloader appears as a USB device (the catalogue's bootloader ids, the model's
// sentinel as bcdDevice) with a usbfs node; libusb's URBs on it drive the bootloader model
// (daemon/sim/sim_dfu_device.h). After the leave request the bootloader goes and the device comes
// back with its new release number.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "daemon/sim/devlab/scenario.h"
#include "daemon/src/common/result.h"

namespace tessard::devlab {

class Lab {
public:
    explicit Lab(Scenario scenario);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Builds the testbed with the devices plugged at start, opens the log and the control socket.
    Status start();

    // Runs `argv` under the testbed and plays the devices until it ends; returns its exit code
    // (128 + signal number when a signal ended it), or an error when it could not be started.
    Result<int> run(const std::vector<std::string>& argv);

    // One control command; the answer without the line end.
    std::string execute(const std::string& line);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Byte length of the report at the start of `pending` that a host of `codec` wrote: report
// sizes follow from the report id and command byte; the two 03 05 reports (53-byte commit,
// 64-byte calibration stop) are told apart by what follows. Never more than pending.size().
std::size_t frame_length(device::CodecKind codec, const std::vector<std::uint8_t>& pending);

} // namespace tessard::devlab
