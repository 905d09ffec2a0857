// The simulator's one command language: the scenario's timeline and both front ends' control
// channels. One command per line; DEV is a device's name or "#<index>" in scenario order.
//
//   plug DEV                    it comes (back) onto the bus
//   unplug DEV                  it leaves the bus (and loses unsaved settings)
//   power_cycle DEV             it loses unsaved settings and queued input
//   release DEV 0x0203          its release number from now on (read at the next connection)
//   input DEV {"pedals": {"throttle": 5}}   its input state (scenario.h, input_sample)
//   report DEV 01 02 ff         queues one raw input report (blanks optional)
//   state FILE                  writes every device's state as JSON, replacing FILE whole
//   fail_write K                the K-th write from now on fails (tessardd-sim)
//   after_flash DEV 0x0205|none the release its bootloader returns with (none: it stays away)
//   flash DEV ADDRESS LENGTH    answers with the bootloader's flash in hex (the lab)
//   dfu_poll DEV MS             the bwPollTimeout its bootloader answers with from now on (the lab)
//
// A command's answer is "ok", "ok <data>" or "error: <why>"; a front end that cannot do a
// command (no bootloader, no write failures) answers an error.
#pragma once

#include "daemon/sim/scenario/scenario.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessard::sim::scenario {

enum class Verb { plug, unplug, power_cycle, release, input, report, state, fail_write, after_flash, flash, dfu_poll };

struct Command {
    Verb verb = Verb::plug;
    std::string device;                   // empty for state and fail_write
    std::optional<std::uint16_t> release; // release, after_flash (none: stays away)
    InputValues input;
    std::vector<std::uint8_t> report;
    std::filesystem::path file;
    unsigned count = 0;                   // fail_write
    std::uint32_t address = 0, length = 0; // flash
    std::uint32_t poll_ms = 0;             // dfu_poll
};

Result<Command> parse_command(std::string_view line);

// The devices as a front end holds them. The shared part of every command (lookup, input,
// reports, state) works on the models; the bus side is the front end's.
class Bench {
public:
    virtual ~Bench() = default;
    virtual const std::vector<ScenarioDevice>& entries() const = 0;
    virtual SimDevice& device(std::size_t index) = 0;
    virtual bool plugged(std::size_t index) const = 0;
    virtual Status plug(std::size_t index) = 0;
    virtual Status unplug(std::size_t index) = 0;
    // The model's release number is set already; the bus may show it at once.
    virtual void release_changed(std::size_t index) { (void)index; }
    virtual bool in_bootloader(std::size_t index) const { (void)index; return false; }
    virtual Status fail_write(unsigned k);
    virtual Status after_flash(std::size_t index, std::optional<std::uint16_t> release);
    virtual Result<std::vector<std::uint8_t>> flash(std::size_t index, std::uint32_t address, std::uint32_t length);
    virtual Status dfu_poll(std::size_t index, std::uint32_t ms);
};

// Runs one command line; the data of an "ok" answer (often empty), or the error.
Result<std::string> run_command(Bench& bench, std::string_view line);
// The whole answer line, without the line end.
std::string answer(const Result<std::string>& result);

// Every device's state as JSON text, one object per device in scenario order: name, model,
// plugged, release, in_update_mode, bootloader, calibrating, config, saved_config, commits,
// calibration_starts, calibration_stops, tests, ignored, and for the button box its colours.
std::string state_json(Bench& bench);

} // namespace tessard::sim::scenario
