// The device lab: a command run under a umockdev testbed (testbed.h) holding the scenario's
// devices (daemon/sim/scenario/scenario.h), played through the device models over the hidraw
// pseudo-terminals. The lab frames what the host writes by the known report sizes, hands each
// report to the model, and writes the model's replies and input reports back one report per read.
//
// The scenario's "control" is a Unix socket; each line is a command
// (daemon/sim/scenario/command.h), answered "ok", "ok <data>" or "error: ...". The scenario's
// "log" gets one line per report the devices received ("rx NAME input|control HEX") and one
// per bus event ("plug NAME", "unplug NAME", "update_mode NAME", "release NAME 0xBCD",
// "bootloader NAME 0xSENTINEL", "bootloader_gone NAME").
//
// Update mode: a device with a DFU descriptor that takes the update-mode report leaves the bus
// and its bootloader appears as a USB device with a usbfs node. After the leave request the
// bootloader goes and the device comes back with the release set by after_flash (default
// 0x0100), or stays away.
#pragma once

#include "base/result.h"
#include "daemon/sim/scenario/scenario.h"

#include <memory>
#include <string>
#include <vector>

namespace tessard::devlab {

class Lab {
public:
    explicit Lab(sim::scenario::Scenario scenario);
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

} // namespace tessard::devlab
