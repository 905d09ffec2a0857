// The service side's one scripted HID bus, for the codec, input and supervisor tests.
//
// Each interface path has a FakePath: what its reads get (input reports, "nothing arrived",
// failures), every write with the clock's time, canned configuration replies and failures on
// demand. FakeHid enumerates and opens paths; FakeHandle is one handle on a path of its own, for
// tests of a single read or write procedure. A read that finds nothing waits its whole time-out
// on the ManualClock, as a real wait would.
#pragma once

#include "base/tests/manual_clock.h"
#include "daemon/src/device/hid_backend.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessard::testing {

using Bytes = std::vector<std::uint8_t>;

// A report of `len` bytes starting with `head`, the rest zero.
inline Bytes report(std::size_t len, std::initializer_list<std::uint8_t> head) {
    Bytes r(len, 0);
    std::size_t i = 0;
    for (auto b : head) r[i++] = b;
    return r;
}

// What one read gets: a report, nothing (the read waits out its time-out), or a failure.
struct ReadStep {
    enum Kind { data, timeout, error } kind = data;
    Bytes bytes;
    std::string message;

    ReadStep(Bytes report) : bytes(std::move(report)) {} // implicit: a report is the usual step
    static ReadStep nothing() { return ReadStep(timeout, {}); }
    static ReadStep failure(std::string message) { return ReadStep(error, std::move(message)); }

private:
    ReadStep(Kind k, std::string m) : kind(k), message(std::move(m)) {}
};

struct Written {
    Bytes bytes;
    Clock::time_point at;
};

struct ReadCall {
    std::int32_t timeout_ms;
    std::chrono::milliseconds at; // clock time of the read, since the clock's start
};

// The device side of one path (several enumerated collections may share it).
struct FakePath {
    std::deque<ReadStep> queue;            // what the next reads get; empty: nothing arrives
    std::vector<Written> writes;           // every write that got through, in order
    std::vector<std::int32_t> read_timeouts;
    std::vector<ReadCall> reads;           // every read, with its time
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

// One open handle on a path. Without a clock, reads do not wait and writes carry no time.
class FakePathHandle : public device::HidHandle {
public:
    FakePathHandle(std::shared_ptr<FakePath> path, std::shared_ptr<ManualClock> clock)
        : path_(std::move(path)), clock_(std::move(clock)) {
        ++path_->open_handles;
    }
    ~FakePathHandle() override { --path_->open_handles; }

    Status write(std::span<const std::uint8_t> report) override {
        if (path_->writes_until_error > 0) {
            --path_->writes_until_error; // still allowed through
        } else if (path_->write_error) {
            return Error(*path_->write_error);
        }
        Bytes bytes(report.begin(), report.end());
        path_->writes.push_back({bytes, clock_ ? clock_->now() : Clock::time_point{}});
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
        path_->reads.push_back(
            {timeout_ms, clock_ ? std::chrono::duration_cast<std::chrono::milliseconds>(clock_->elapsed())
                                : std::chrono::milliseconds(0)});
        if (path_->read_error) return Error(*path_->read_error);
        if (path_->queue.empty() || path_->queue.front().kind == ReadStep::timeout) {
            if (!path_->queue.empty()) path_->queue.pop_front();
            if (clock_ && timeout_ms > 0) clock_->advance(std::chrono::milliseconds(timeout_ms));
            return std::size_t{0};
        }
        ReadStep next = std::move(path_->queue.front());
        path_->queue.pop_front();
        if (next.kind == ReadStep::error) return Error(next.message);
        const std::size_t n = std::min(next.bytes.size(), buffer.size());
        std::copy_n(next.bytes.begin(), n, buffer.begin());
        return n;
    }

protected:
    std::shared_ptr<FakePath> path_;
    std::shared_ptr<ManualClock> clock_;
};

// A handle on a path of its own, scripted read by read:
//   FakeHandle h{&clock};
//   h.then_data(report(31, {0x02})).then_timeout().then_error("gone");
class FakeHandle final : public FakePathHandle {
public:
    explicit FakeHandle(ManualClock* clock = nullptr)
        : FakePathHandle(std::make_shared<FakePath>(),
                         std::shared_ptr<ManualClock>(clock, [](ManualClock*) {})) {}

    FakeHandle& then_data(Bytes b) { path_->queue.push_back(std::move(b)); return *this; }
    FakeHandle& then_timeout() { path_->queue.push_back(ReadStep::nothing()); return *this; }
    FakeHandle& then_error(std::string m) { path_->queue.push_back(ReadStep::failure(std::move(m))); return *this; }
    void fail_writes(std::string m) { path_->write_error = std::move(m); }

    // Steps not read yet.
    std::size_t pending() const { return path_->queue.size(); }
    // The reports written, in order.
    std::vector<Bytes> writes() const {
        std::vector<Bytes> out;
        for (const auto& w : path_->writes) out.push_back(w.bytes);
        return out;
    }
    const std::vector<ReadCall>& reads() const { return path_->reads; }
};

// The bus: enumerated collections over shared paths.
class FakeHid final : public device::HidBackend {
public:
    explicit FakeHid(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    // Adds an enumerated collection; its path state is shared by every entry with that path.
    std::shared_ptr<FakePath> add(device::HidDeviceInfo info) {
        auto& path = paths_[info.path];
        if (!path) path = std::make_shared<FakePath>();
        entries_.push_back(std::move(info));
        return path;
    }
    std::shared_ptr<FakePath> path(const std::string& p) { return paths_.at(p); }

    // Removes the collections of a (vendor, product) pair from the enumeration. With
    // `reads_fail` the open handles' reads fail as well (the usual unplug).
    void unplug(std::uint16_t vid, std::uint16_t pid, bool reads_fail) {
        std::vector<device::HidDeviceInfo> kept;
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

    Result<std::vector<device::HidDeviceInfo>> enumerate() override {
        if (enumerate_throws) throw std::runtime_error("enumeration blew up");
        enumerations.push_back(clock_->now());
        if (enumerate_error) return Error(*enumerate_error);
        return entries_;
    }

    Result<std::unique_ptr<device::HidHandle>> open(const std::string& p) override {
        auto it = paths_.find(p);
        if (it == paths_.end()) return Error("no such device");
        if (it->second->open_error) return Error(*it->second->open_error);
        ++it->second->opens;
        return std::unique_ptr<device::HidHandle>(new FakePathHandle(it->second, clock_));
    }

private:
    std::shared_ptr<ManualClock> clock_;
    std::map<std::string, std::shared_ptr<FakePath>> paths_;
    std::vector<device::HidDeviceInfo> entries_;
    std::vector<device::HidDeviceInfo> unplugged_;
};

} // namespace tessard::testing
