// Simulated devices: one model per catalogue entry that plays the device's side of every HID
// report, with no I/O of its own.
//
// A transport (the in-process SimHidBus, or one behind real hidapi) hands each output report
// to receive() and delivers the replies it returns on the interface the report came in on; it
// polls collect_input() for input reports and delivers them on the input interface. The model
// keeps its settings in the device's own terms (bytes as the reports carry them), so a
// configuration written and read back goes through the same narrowing as on a real device.
//
// Every member is safe to call from several threads (a test driving input while a supervisor
// thread polls).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/src/common/result.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/hid_backend.h"
#include "daemon/src/device/input.h"

namespace tessard::sim {

using Bytes = std::vector<std::uint8_t>;
using TimePoint = device::Clock::time_point;

// Input reports queued on the device side at most; older ones are dropped, like a full
// hidraw queue.
inline constexpr std::size_t INPUT_QUEUE_MAX = 64;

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
    std::vector<Bytes> tests;   // haptics and LED test reports, as received
    std::vector<Bytes> ignored; // reports this device does not understand
};

class SimDevice {
public:
    // A device of `model`, holding the model's default configuration (when it has one) as its
    // current and saved settings. The release number starts at 0x0100. The wheel hub streams
    // its input report every 20 ms; the others send input only when it changes.
    explicit SimDevice(device::DeviceModel model);

    const device::DeviceModel& model() const { return model_; }

    // ---- Transport side --------------------------------------------------------------------

    // One output report from the host. Returns the replies to deliver on the same interface
    // (configuration replies); usually none.
    std::vector<Bytes> receive(std::span<const std::uint8_t> report);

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

    // What a configuration read returns now (none for the shifter).
    std::optional<device::DeviceConfig> config() const;
    // What the device returns to after a power cycle.
    std::optional<device::DeviceConfig> saved_config() const;
    // Sets and commits `config` as if the host had written it.
    Status set_config(const device::DeviceConfig& config);
    // Unsaved settings are lost; queued input is dropped.
    void power_cycle();
    // The button box's colours as last written (brightness already applied by the host).
    std::array<device::Rgb, device::BUTTON_BOX_COLOR_COUNT> button_colors() const;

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
    // The device's settings in its own terms; which fields count depends on the family.
    struct Settings {
        std::array<Axis, 3> axes{};   // pedals: throttle, brake, clutch
        std::uint16_t brake_force = 0;
        std::array<Dac, 3> dac{};
        Axis lever{};                 // handbrake: top_dz holds the button trigger
        std::uint8_t max_force = 0;
        Dac lever_dac{};
        std::array<device::Rgb, device::BUTTON_BOX_COLOR_COUNT> colors{};
        std::uint8_t slot = device::NO_SLOT;
        std::array<Port, 4> ports{};
        std::array<Channel, 6> channels{};
        std::uint8_t mode = 1, hub_led = 1, hub_brightness = 5;
        bool operator==(const Settings&) const = default;
    };

    std::vector<Bytes> receive_locked(std::span<const std::uint8_t> r);
    Bytes config_reply_of(const Settings& s) const;
    Bytes config_reply_locked() const { return config_reply_of(live_); }
    Bytes input_report_locked() const;
    std::optional<device::DeviceConfig> config_of(const Settings& s) const;
    void queue_locked(Bytes report);
    void commit_locked() { saved_ = live_; ++log_.commits; }

    device::DeviceModel model_;
    mutable std::mutex mutex_;
    Settings live_{};
    Settings saved_{};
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
