// A supervisor on the scripted bus and a virtual clock (daemon/tests/support), driven one pass at a
// time.
#pragma once

#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/supervisor.h"
#include "daemon/tests/support/catalogue_model.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessard::device::testing {

// The fake bus, clock and catalogue lookup, by their short names in the supervisor tests.
using tessard::testing::Bytes;
using tessard::testing::catalogue_model;
using tessard::testing::FakeHid;
using tessard::testing::FakePath;
using tessard::testing::ManualClock;
using tessard::testing::Written;

// Reports the fake devices send.
inline Bytes pedals_config_reply() { // 31 bytes: the shortest accepted reply
    Bytes b(31, 0);
    b[0] = 0x02;
    return b;
}
inline Bytes pedals_input(std::uint16_t throttle) {
    Bytes b(15, 0);
    // The value goes in low byte first: a throttle of 300 (0x012C) becomes 0x2C here and 0x01 in
    // b[2]. The tests use values up to 100, so b[2] stays zero for them.
    b[1] = throttle & 0xFF;
    b[2] = throttle >> 8;
    return b;
}
inline Bytes haptics_config_reply() { // 53 bytes
    Bytes b(53, 0);
    b[0] = 0x02;
    return b;
}
inline Bytes handbrake_config_reply() { // 11 bytes
    Bytes b(11, 0);
    b[0] = 0x02;
    return b;
}
inline Bytes button_box_config_reply(std::uint8_t slot) {
    return Bytes{0x02, slot};
}
inline Bytes wheel_hub_state(std::uint8_t mode) { // 19 bytes, id 1
    Bytes b(19, 0);
    b[0] = 0x01;
    b[13] = mode;
    b[18] = 3;
    return b;
}

using namespace std::chrono_literals;


class SupervisorFixture : public ::testing::Test {
protected:
    // The process id keeps test programs running at the same time apart, and the counter does the
    // same for fixtures within one process. Clearing the directory first stops profiles left by an
    // earlier process with the same id from showing up in this test.
    SupervisorFixture() {
        static std::atomic<int> counter{0};
        profile_root_ = std::filesystem::temp_directory_path() /
                        ("supervisor-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(profile_root_);
    }
    ~SupervisorFixture() override {
        // The supervisor goes before its profile directory is removed, and while logs_, which its
        // log callback reaches through this, still exists.
        supervisor_.reset();
        std::error_code ec;
        // The error_code overload matters here: an exception leaving a destructor would end the
        // whole test program.
        std::filesystem::remove_all(profile_root_, ec);
    }

    // Creates (once) and returns the supervisor; start() is left to the first pass.
    Supervisor& supervisor() {
        if (!supervisor_) {
            auto [tx, rx] = make_channel<DeviceCommand>();
            // This is the sender that keeps the command channel open, so a test closes the channel
            // by resetting sender_.
            sender_.emplace(std::move(tx));
            SupervisorEnv env;
            env.hid = hid_;
            env.clock = clock_;
            env.profiles = ProfileStore(profile_root_);
            env.log = [this](std::string_view line) { logs_.emplace_back(line); };
            supervisor_ = std::make_unique<Supervisor>(live_, std::move(rx), std::move(env));
        }
        return *supervisor_;
    }
    bool pass() { return supervisor().pass(); }
    void passes(int n) {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(pass());
    }
    // Passes until the virtual clock has moved on by at least `d`.
    void run_for(Clock::duration d) {
        // The end is fixed before the first pass and may be overshot by part of a pass: with 250
        // ms passes, 2100 ms takes nine of them and ends at 2250 ms. The loop relies on passes
        // moving the clock. A failed ASSERT leaves only this helper, not the calling test.
        const auto end = clock_->now() + d;
        while (clock_->now() < end) ASSERT_TRUE(pass());
    }

    void send(DeviceCommand c) {
        // Creates the supervisor if needed, so that sender_ is filled before it is used. Tests
        // that expect a send to fail call sender_ directly, because this helper asserts success.
        supervisor();
        ASSERT_TRUE(sender_->send(std::move(c)).ok());
    }
    ProfileStore store() const { return ProfileStore(profile_root_); }

    // Adds one collection of `model_id` with its own path "<id>/<suffix>".
    std::shared_ptr<FakePath> plug(std::string_view model_id, std::uint16_t usage_page = 0x0001,
                                   std::string suffix = "0", std::optional<std::string> product = "Product",
                                   std::uint16_t release = 0x0102) {
        const auto& m = catalogue_model(model_id);
        HidDeviceInfo info{std::string(model_id) + "/" + suffix, m.vendor_id, m.product_id, release, usage_page,
                           std::move(product)};
        auto path = hid_->add(info);
        // The canned configuration reply follows the model's codec; other codecs get none. The
        // returned path lets a test change the reply or inject errors before the next pass.
        switch (m.codec) {
        case CodecKind::pedals:
        case CodecKind::pedals_dac: path->config_reply = pedals_config_reply(); break;
        case CodecKind::handbrake: path->config_reply = handbrake_config_reply(); break;
        case CodecKind::haptics: path->config_reply = haptics_config_reply(); break;
        case CodecKind::button_box: path->config_reply = button_box_config_reply(kNoSlot); break;
        default: break;
        }
        return path;
    }

    std::uint64_t generation() {
        auto r = live_->read();
        // The largest 64-bit value stands for an unreadable LiveDevices, so a failed read cannot
        // pass for one of the small counts the tests expect.
        return r ? r->generation : ~0ull;
    }
    bool any_connected() {
        auto r = live_->read();
        return r && r->any_connected;
    }
    // Returns a copy, which stays as it was while later passes change the live map. An empty
    // result means either an unknown id or a failed read.
    std::optional<DeviceSnapshot> snapshot(const std::string& id) {
        auto r = live_->read();
        if (!r) return std::nullopt;
        auto it = r->devices.find(id);
        if (it == r->devices.end()) return std::nullopt;
        return it->second;
    }
    int log_count(const std::string& line) const {
        // Whole lines are compared, so counting "connected: pedals_basic" does not pick up the
        // "disconnected" lines.
        return static_cast<int>(std::count(logs_.begin(), logs_.end(), line));
    }

    // Must stay declared before hid_, whose initialiser takes this clock; members are initialised
    // in declaration order.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<FakeHid> hid_ = std::make_shared<FakeHid>(clock_);
    std::shared_ptr<LiveDevices> live_ = std::make_shared<LiveDevices>();
    std::optional<CommandSender> sender_;
    std::vector<std::string> logs_;
    std::filesystem::path profile_root_;
    std::unique_ptr<Supervisor> supervisor_;
};

} // namespace tessard::device::testing
