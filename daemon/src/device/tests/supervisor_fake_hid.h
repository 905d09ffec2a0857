// A scripted HID bus for the supervisor tests: interfaces by path, input queues, canned
// configuration replies, failures on demand, and a record of every write and read with the time
// of a shared ManualClock. A read that finds nothing waits its whole time-out on that clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/src/device/hid_backend.h"

namespace tessard::device::testing {

using Bytes = std::vector<std::uint8_t>;

struct Written {
    Bytes bytes;
    Clock::time_point at;
};

// The device side of one path (several enumerated collections may share it).
struct FakePath {
    std::deque<Bytes> queue;        // input reports waiting to be read
    std::vector<Written> writes;    // every write, in order
    std::vector<std::int32_t> read_timeouts;
    std::optional<std::string> open_error; // open() fails with this text
    std::optional<std::string> read_error; // every read fails with this text
    std::optional<std::string> write_error;
    int writes_until_error = 0; // that many more writes succeed before write_error applies
    // Answer to each configuration request (03 04, or the button box's 03 01 52).
    std::optional<Bytes> config_reply;
    int config_requests_to_ignore = 0; // the first N requests get no answer
    int opens = 0;
    int open_handles = 0;
};

class FakeHid final : public HidBackend {
public:
    explicit FakeHid(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    // Adds an enumerated collection; its path state is shared by every entry with that path.
    std::shared_ptr<FakePath> add(HidDeviceInfo info) {
        auto& path = paths_[info.path];
        if (!path) path = std::make_shared<FakePath>();
        entries_.push_back(std::move(info));
        return path;
    }
    std::shared_ptr<FakePath> path(const std::string& p) { return paths_.at(p); }

    // Removes the collections of a (vendor, product) pair from the enumeration. With
    // `reads_fail` the open handles' reads fail as well (the usual unplug).
    void unplug(std::uint16_t vid, std::uint16_t pid, bool reads_fail) {
        std::vector<HidDeviceInfo> kept;
        for (auto& e : entries_) {
            if (e.vendor_id == vid && e.product_id == pid) {
                unplugged_.push_back(e);
                if (reads_fail) paths_[e.path]->read_error = "device disconnected";
            } else {
                kept.push_back(e);
            }
        }
        entries_ = std::move(kept);
    }
    void replug_all() {
        for (auto& e : unplugged_) {
            paths_[e.path]->read_error.reset();
            entries_.push_back(e);
        }
        unplugged_.clear();
    }

    std::optional<std::string> init_error;
    std::optional<std::string> enumerate_error; // every enumerate fails while set
    bool enumerate_throws = false;
    std::vector<Clock::time_point> enumerations;

    Status init() override {
        if (init_error) return Error(*init_error);
        return {};
    }

    Result<std::vector<HidDeviceInfo>> enumerate() override {
        if (enumerate_throws) throw std::runtime_error("enumeration blew up");
        enumerations.push_back(clock_->now());
        if (enumerate_error) return Error(*enumerate_error);
        return entries_;
    }

    Result<std::unique_ptr<HidHandle>> open(const std::string& p) override {
        auto it = paths_.find(p);
        if (it == paths_.end()) return Error("no such device");
        if (it->second->open_error) return Error(*it->second->open_error);
        ++it->second->opens;
        return std::unique_ptr<HidHandle>(new Handle(it->second, clock_));
    }

private:
    class Handle final : public HidHandle {
    public:
        Handle(std::shared_ptr<FakePath> path, std::shared_ptr<ManualClock> clock)
            : path_(std::move(path)), clock_(std::move(clock)) {
            ++path_->open_handles;
        }
        ~Handle() override { --path_->open_handles; }

        Status write(std::span<const std::uint8_t> report) override {
            if (path_->writes_until_error > 0) {
                --path_->writes_until_error; // still allowed through
            } else if (path_->write_error) {
                return Error(*path_->write_error);
            }
            Bytes bytes(report.begin(), report.end());
            path_->writes.push_back({bytes, clock_->now()});
            const bool request = bytes.size() >= 2 && bytes[0] == 0x03 &&
                                 (bytes[1] == 0x04 || (bytes[1] == 0x01 && bytes.size() >= 3 && bytes[2] == 0x52));
            if (request && path_->config_reply) {
                if (path_->config_requests_to_ignore > 0) {
                    --path_->config_requests_to_ignore;
                } else {
                    path_->queue.push_back(*path_->config_reply);
                }
            }
            return {};
        }

        Result<std::size_t> read(std::span<std::uint8_t> buffer, std::int32_t timeout_ms) override {
            path_->read_timeouts.push_back(timeout_ms);
            if (path_->read_error) return Error(*path_->read_error);
            if (path_->queue.empty()) {
                if (timeout_ms > 0) clock_->advance(std::chrono::milliseconds(timeout_ms));
                return std::size_t{0};
            }
            Bytes next = std::move(path_->queue.front());
            path_->queue.pop_front();
            const std::size_t n = std::min(next.size(), buffer.size());
            std::copy_n(next.begin(), n, buffer.begin());
            return n;
        }

    private:
        std::shared_ptr<FakePath> path_;
        std::shared_ptr<ManualClock> clock_;
    };

    std::shared_ptr<ManualClock> clock_;
    std::map<std::string, std::shared_ptr<FakePath>> paths_;
    std::vector<HidDeviceInfo> entries_;
    std::vector<HidDeviceInfo> unplugged_;
};

// Reports the fake devices send.
inline Bytes pedals_config_reply() { // 31 bytes: the shortest accepted reply
    Bytes b(31, 0);
    b[0] = 0x02;
    return b;
}
inline Bytes pedals_input(std::uint16_t throttle) {
    Bytes b(15, 0);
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

} // namespace tessard::device::testing
