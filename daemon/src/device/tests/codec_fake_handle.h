// A scripted HidHandle for codec and input tests: each read takes the next scripted step; an
// exhausted script reads as "nothing arrived" and, like a real wait, moves the clock on by the
// read's time-out.
#pragma once

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "daemon/src/device/hid_backend.h"

namespace tessard::device::testing {

using Bytes = std::vector<std::uint8_t>;

// A report of `len` bytes starting with `head`, the rest zero.
inline Bytes report(std::size_t len, std::initializer_list<std::uint8_t> head) {
    Bytes r(len, 0);
    std::size_t i = 0;
    for (auto b : head) r[i++] = b;
    return r;
}

class FakeHandle final : public HidHandle {
public:
    struct Step {
        enum Kind { data, timeout, error } kind;
        Bytes bytes;
        std::string message;
    };
    struct Read {
        std::int32_t timeout_ms;
        std::chrono::milliseconds at; // clock time of the read, since the clock's start
    };

    explicit FakeHandle(ManualClock* clock = nullptr) : clock_(clock) {}

    FakeHandle& then_data(Bytes b) { steps_.push_back({Step::data, std::move(b), {}}); return *this; }
    FakeHandle& then_timeout() { steps_.push_back({Step::timeout, {}, {}}); return *this; }
    FakeHandle& then_error(std::string m) { steps_.push_back({Step::error, {}, std::move(m)}); return *this; }
    void fail_writes(std::string m) { write_error_ = std::move(m); }

    Status write(std::span<const std::uint8_t> r) override {
        writes.emplace_back(r.begin(), r.end());
        if (!write_error_.empty()) return Error(write_error_);
        return {};
    }

    Result<std::size_t> read(std::span<std::uint8_t> buffer, std::int32_t timeout_ms) override {
        reads.push_back({timeout_ms, clock_ ? std::chrono::duration_cast<std::chrono::milliseconds>(clock_->elapsed())
                                            : std::chrono::milliseconds(0)});
        if (steps_.empty() || steps_.front().kind == Step::timeout) {
            if (!steps_.empty()) steps_.pop_front();
            if (clock_ && timeout_ms > 0) clock_->advance(std::chrono::milliseconds(timeout_ms));
            return std::size_t{0};
        }
        Step s = std::move(steps_.front());
        steps_.pop_front();
        if (s.kind == Step::error) return Error(s.message);
        const std::size_t n = std::min(s.bytes.size(), buffer.size());
        std::copy_n(s.bytes.begin(), n, buffer.begin());
        return n;
    }

    std::size_t pending() const { return steps_.size(); }

    std::vector<Bytes> writes;
    std::vector<Read> reads;

private:
    ManualClock* clock_;
    std::deque<Step> steps_;
    std::string write_error_;
};

} // namespace tessard::device::testing
