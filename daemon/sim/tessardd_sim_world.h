// The world of tessardd-sim: the scenario's devices (daemon/sim/scenario/scenario.h) on an
// in-process HID bus, the log of every device write, the timeline and the control pipe.
//
// The scenario's "control" is a FIFO created at start; each line is a command
// (daemon/sim/scenario/command.h); a failed one is reported on stderr, nothing is answered.
// Its "log" gets one line per device write:
//   "{seconds since start, 6 decimals} {device name} {path} {hex bytes}", and " FAILED" when the
//   write failed, " MALFORMED" when the device took it for a report of the wrong length.
#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "daemon/sim/scenario/scenario.h"
#include "daemon/sim/sim_hid_bus.h"
#include "daemon/src/device/profile_store.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tessard::sim {

class SimWorld {
public:
    // Stores the scenario's profiles in `profiles`, attaches the devices and opens the write
    // log (truncating it).
    static Result<std::shared_ptr<SimWorld>> create(scenario::Scenario scenario, Clock& clock,
                                                    const device::ProfileStore& profiles);

    // The backend the supervisor uses: the bus, with every write logged.
    std::shared_ptr<device::HidBackend> backend() const;
    SimHidBus& bus() const;
    // The bus id of the scenario's device at `index` (scenario order).
    DeviceId device_id(std::size_t index) const;
    std::size_t device_count() const;

    // One command; the error says what was wrong with it.
    Status command(std::string_view line);
    // Runs the scenario's timeline and, when the scenario names one, serves the control FIFO
    // (created here), each on a detached thread for the life of the process.
    Status start_background();

    struct Impl;

private:
    explicit SimWorld(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

} // namespace tessard::sim
