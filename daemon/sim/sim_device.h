// Simulated devices: one model per catalogue entry that plays the device's side of every HID
// report, with no I/O of its own.
//
// A transport (the in-process SimHidBus, or one behind real hidapi) hands each output report
// to receive() and delivers the replies it returns on the interface the report came in on; it
// polls collect_input() for input reports and delivers them on the input interface.
//
// The models are written from the devices' report tables alone and share no code with the
// service's codec: their own report ids, lengths and offsets, a starting state played from
// literal factory reports, settings kept as plain fields in the device's own terms (bytes as
// the reports carry them). A report the device knows but that has the wrong length is recorded
// as malformed and changes nothing. What the service makes of a model's settings is
// sim_host_view.h's business.
//
// Every member is safe to call from several threads (a test driving input while a supervisor
// thread polls).
#pragma once

#include "base/result.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/input.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessard::sim {

using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::steady_clock::time_point;

// Input reports queued on the device side at most; older ones are dropped, like a full
// hidraw queue.
inline constexpr std::size_t kInputQueueMax = 64;

// Input reports played from a script: each step's report becomes due `at` after the script
// started. With `repeat_every` the script starts over that long after each start.
struct InputScript {
    struct Step {
        std::chrono::milliseconds at{0};
        Bytes report;
    };
    std::vector<Step> steps;
    std::optional<std::chrono::milliseconds> repeat_every;
};

// What the device saw of the one-shot commands.
struct SimCommandLog {
    unsigned calibration_starts = 0;
    unsigned calibration_stops = 0;
    unsigned commits = 0;
    std::vector<Bytes> tests;     // haptics and LED test reports, as received
    std::vector<Bytes> ignored;   // reports this device does not understand
    std::vector<Bytes> malformed; // reports it knows, but not of this length: nothing applied
};

// A device's settings in its own terms: the values as its reports carry them. Each family uses
// its own member; the others stay zero.
struct SimSettings {
    struct Axis {
        std::uint8_t top_dz = 0, bottom_dz = 0, filter = 0;
        std::array<std::uint8_t, 6> curve{};
        bool operator==(const Axis&) const = default;
    };
    struct Dac {
        std::uint8_t source = 0;
        bool enable = false, invert = false;
        std::uint16_t val_min = 0, val_max = 0;
        bool operator==(const Dac&) const = default;
    };
    struct Pedals {
        std::array<Axis, 3> axes{}; // throttle, brake, clutch; the brake has no top dead zone
        std::uint16_t brake_force = 0; // device units
        std::array<Dac, 3> dac{};      // DAC pedal sets only
        bool operator==(const Pedals&) const = default;
    };
    struct Handbrake {
        std::uint8_t button_trigger = 0, bottom_dz = 0, filter = 0;
        std::array<std::uint8_t, 6> curve{};
        std::uint8_t max_force = 0;
        Dac dac{}; // DAC handbrakes only; its source is unused
        bool operator==(const Handbrake&) const = default;
    };
    struct Rgb {
        std::uint8_t red = 0, green = 0, blue = 0;
        bool operator==(const Rgb&) const = default;
    };
    struct ButtonBox {
        std::array<Rgb, 29> colors{}; // as last written (the host applies the brightness)
        std::uint8_t slot = 0;        // on-board profile slot; 0xFF: the default profile
        bool operator==(const ButtonBox&) const = default;
    };
    struct Port {
        bool enabled = false;
        std::uint8_t led_count = 0;
        bool reversed = false;
        std::uint8_t brightness = 0;
        bool operator==(const Port&) const = default;
    };
    struct Channel {
        std::uint8_t amplitude = 0, actuator = 0, intensity = 0, fan = 0;
        bool operator==(const Channel&) const = default;
    };
    struct WheelHub {
        std::uint8_t mode = 0, led = 0, brightness = 0;
        bool operator==(const WheelHub&) const = default;
    };

    Pedals pedals;
    Handbrake handbrake;
    ButtonBox button_box;
    std::array<Port, 4> led_ports{};
    std::array<Channel, 6> haptics{};
    WheelHub wheel_hub;

    bool operator==(const SimSettings&) const = default;
};

class SimDevice {
public:
    // A device of `model` as it leaves the factory: its settings played from literal reports
    // (the catalogue's defaults, in the device's terms) and saved. The release number starts
    // at 0x0100. The wheel hub streams its input report every 20 ms; the others send input only
    // when it changes.
    explicit SimDevice(device::DeviceModel model);

    const device::DeviceModel& model() const { return model_; }

    // ---- Transport side --------------------------------------------------------------------

    // One output report from the host. Returns the replies to deliver on the same interface
    // (configuration replies); usually none.
    std::vector<Bytes> receive(std::span<const std::uint8_t> report);
    // Whether receive() would record `report` as malformed: a report this device knows by its
    // id and command, but not of this length.
    bool malformed(std::span<const std::uint8_t> report) const;

    // Appends the input reports due by `now` (queued, scripted, streamed) to `out`, oldest first.
    void collect_input(TimePoint now, std::vector<Bytes>& out);

    // ---- Input -----------------------------------------------------------------------------

    // Sets the device's input state and queues the matching input report. Fails when the
    // sample's kind does not fit the model's input layout (or a shifter gear above 8).
    Status set_input(const device::InputSample& sample);
    // Queues an arbitrary input report (short, foreign, malformed ...).
    void queue_input(Bytes report);
    // Plays `script` from `start` on, replacing an earlier script.
    void set_script(InputScript script, TimePoint start);
    // Re-sends the current input report every `period` (none: only on change).
    void set_stream_period(std::optional<std::chrono::milliseconds> period);
    // The input report of the current state; empty for models without input.
    Bytes input_report() const;
    // Encodes `sample` as this family's input report; error as for set_input.
    static Result<Bytes> encode_input(device::InputLayout layout, const device::InputSample& sample);

    // ---- Settings --------------------------------------------------------------------------

    // The settings in effect, and those the device returns to after a power cycle.
    SimSettings settings() const;
    SimSettings saved_settings() const;
    // What a configuration read gets back now, and after a power cycle: the reply report (the
    // wheel hub: its input report, which carries its settings; the shifter: nothing).
    Bytes config_reply() const;
    Bytes saved_config_reply() const;
    // Replies of `length` bytes (cut, or padded with zeros) in place of the family's own
    // length, as an older firmware might send; none: the family's own.
    void set_reply_length(std::optional<std::size_t> length);
    // The settings in effect become the saved ones without a commit report, as if stored
    // before (a scenario's configuration for a device whose write has no commit).
    void store_settings();
    // Unsaved settings are lost; queued input is dropped.
    void power_cycle();

    // ---- Identity and state ----------------------------------------------------------------

    std::uint16_t release_number() const;
    void set_release_number(std::uint16_t bcd);
    // Set by the enter-update-mode report (models with a DFU descriptor only): the device has
    // left the HID bus for its bootloader.
    bool in_update_mode() const;
    // Back from the bootloader, optionally with a new release number.
    void leave_update_mode(std::optional<std::uint16_t> release = std::nullopt);
    bool calibrating() const;
    SimCommandLog commands() const;

private:
    std::vector<Bytes> receive_locked(std::span<const std::uint8_t> r);
    Bytes reply_of(const SimSettings& s) const;
    Bytes input_report_of(const SimSettings& s) const;
    void queue_locked(Bytes report);
    void commit_locked() { saved_ = live_; ++log_.commits; }

    device::DeviceModel model_;
    mutable std::mutex mutex_;
    SimSettings live_{};
    SimSettings saved_{};
    std::optional<std::size_t> reply_length_;
    std::optional<device::InputSample> input_;
    std::deque<Bytes> queue_;
    InputScript script_;
    TimePoint script_start_{};
    std::size_t script_next_ = 0;
    std::optional<std::chrono::milliseconds> stream_period_;
    std::optional<TimePoint> last_stream_;
    std::uint16_t release_ = 0x0100;
    bool update_mode_ = false;
    bool calibrating_ = false;
    SimCommandLog log_;
};

} // namespace tessard::sim
