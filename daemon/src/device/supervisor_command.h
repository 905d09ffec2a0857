// Requests from the service to the supervisor thread, and the channel that carries them.
//
//   commands.send(DeviceCommand{DeviceCommand::ApplyConfig{"pedals-x", cfg, true}});
//
// Commands travel by value and have no reply: a successful send means only "queued". A send
// fails with "sending on a closed channel" once the supervisor thread has ended. A command for a
// model that the supervisor does not hold open is dropped silently (SaveProfile needs no device).
#pragma once

#include "base/channel.h"
#include "daemon/src/device/config.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace tessard::device {

struct DeviceCommand {
    // Writes the configuration; with `save` also the commit, and the snapshot takes it.
    struct ApplyConfig {
        std::string model_id;
        DeviceConfig config;
        bool save = false;
    };
    // Stores a profile file with the supervisor's own store; no device I/O.
    struct SaveProfile {
        std::string model_id;
        std::string name;
        DeviceConfig config;
    };
    struct StartCalibration {
        std::string model_id;
    };
    struct StopCalibration {
        std::string model_id;
    };
    struct EnterUpdateMode {
        std::string model_id;
    };
    struct TestHaptics {
        std::string model_id;
        std::uint8_t channel = 0;
        std::uint8_t frequency = 0;
        std::uint8_t amplitude = 0;
        std::uint16_t duration_ms = 0;
    };
    struct TestLeds {
        std::string model_id;
        std::uint8_t port = 0;
        std::uint8_t pattern = 0;
        std::uint16_t duration_ms = 0;
    };
    // Stops the supervisor at once; commands drained with it are not carried out.
    struct Shutdown {};

    // Alternatives in this order (index 0..7).
    using Variant = std::variant<ApplyConfig, SaveProfile, StartCalibration, StopCalibration,
                                 EnterUpdateMode, TestHaptics, TestLeds, Shutdown>;
    Variant value;

    template <class T>
        requires(!std::is_same_v<std::decay_t<T>, DeviceCommand> && std::is_constructible_v<Variant, T>)
    DeviceCommand(T command) : value(std::move(command)) {}

    template <class T> bool holds() const { return std::holds_alternative<T>(value); }
    template <class T> const T* get_if() const { return std::get_if<T>(&value); }

    // The model the command names; empty for Shutdown.
    const std::string& model_id() const;
};

using CommandSender = Sender<DeviceCommand>;
using CommandReceiver = Receiver<DeviceCommand>;

} // namespace tessard::device
