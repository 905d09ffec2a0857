// Supervisor pacing on the real clock.
//
// BM_StreamingInput: three pedal sets each send an input report every millisecond; a reader
// thread watches LiveDevices and records how old the newest published sample is (time since
// the device produced it). Reports the supervisor thread's CPU share and the staleness.
// BM_PassCost: the loop's own CPU time per pass with three devices, no waiting.
// BM_IdleWakeups: no device on the bus; counts how often the loop wakes per second.
#include "base/tests/manual_clock.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/supervisor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace tessard;
using namespace tessard::device;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The clock belongs to the calling thread, so a difference between two readings means something
// only when both are taken on the same thread. Time spent asleep does not count.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A pedal set that produces input report number n at start + n ms; report n carries n in its
// throttle (low 16 bits) and brake (high 16 bits) fields. Reads behave like hidraw: queued
// reports are returned at once, otherwise the read waits up to its time-out.
class StreamingHandle final : public HidHandle {
public:
    explicit StreamingHandle(SteadyClock::time_point start) : start_(start) {}

    // Only a report that begins with 03 04 queues an answer, 31 bytes starting with 02, for a
    // later read to return. Other reports are accepted and dropped.
    Status write(std::span<const std::uint8_t> report) override {
        if (report.size() >= 2 && report[0] == 0x03 && report[1] == 0x04) {
            std::vector<std::uint8_t> reply(31, 0);
            reply[0] = 0x02;
            replies_.push_back(std::move(reply));
        }
        return {};
    }

    // Queued replies go out before any input report, so a query is answered by the next read
    // however many input reports are due. The buffer must have room for 31 bytes for a reply and
    // 15 for an input report.
    Result<std::size_t> read(std::span<std::uint8_t> buffer, std::int32_t timeout_ms) override {
        if (!replies_.empty()) {
            auto r = std::move(replies_.front());
            replies_.pop_front();
            std::copy(r.begin(), r.end(), buffer.begin());
            return r.size();
        }
        // A negative time-out counts as zero here, which makes the read a plain poll.
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
        for (;;) {
            const auto now = SteadyClock::now();
            // Number of the newest report that exists by now. At 7.4 ms after the start it is 7;
            // if next_ is 5, three reads return 5, 6 and 7 at once and a fourth waits for the 8 ms
            // mark. A slow reader gets the whole backlog, oldest first, as nothing is skipped.
            const auto due = static_cast<std::uint32_t>((now - start_) / 1ms);
            if (next_ <= due) {
                const std::uint32_t n = next_++;
                std::fill(buffer.begin(), buffer.begin() + 15, 0);
                // Little-endian in bytes 1 to 4, so the low half lands in throttle and the high
                // half in brake. For n = 70000 the bytes are 70 11 01 00 in hex, giving throttle
                // 4464 and brake 1; the benchmark's reader joins them again as 4464 + 65536.
                buffer[1] = n & 0xFF;
                buffer[2] = (n >> 8) & 0xFF;
                buffer[3] = (n >> 16) & 0xFF;
                buffer[4] = (n >> 24) & 0xFF;
                return std::size_t{15};
            }
            // Tested after the check for a due report, so even a zero time-out returns a report
            // that is ready. A size of zero tells the caller that the time ran out.
            if (now >= deadline) return std::size_t{0};
            // Sleeps straight to the next report or the deadline, whichever is sooner, so waiting
            // costs the measured thread almost no CPU time.
            std::this_thread::sleep_until(std::min(deadline, start_ + std::chrono::milliseconds(next_)));
        }
    }

private:
    SteadyClock::time_point start_;
    // Counts reports already returned, not time passed, so a handle opened late begins at report 0
    // and has to catch up.
    std::uint32_t next_ = 0;
    std::deque<std::vector<std::uint8_t>> replies_;
};

class StreamingBus final : public HidBackend {
public:
    explicit StreamingBus(std::vector<const DeviceModel*> models) : models_(std::move(models)) {}
    // Common time origin for the handles opened on this bus. It is public because the benchmark
    // subtracts it too: report n is due at start + n ms, so the age of a sample follows from its
    // number alone.
    SteadyClock::time_point start = SteadyClock::now();

    Status init() override { return {}; }
    // Gives the same list on each call, so a rescan finds no device added or removed.
    Result<std::vector<HidDeviceInfo>> enumerate() override {
        std::vector<HidDeviceInfo> out;
        for (const auto* m : models_) out.push_back({m->id, m->vendor_id, m->product_id, 0x0100, 0x0001, m->display_name});
        return out;
    }
    // The path is ignored because the handles behave alike; each call returns a new one with its
    // own report counter and reply queue.
    Result<std::unique_ptr<HidHandle>> open(const std::string&) override {
        return std::unique_ptr<HidHandle>(new StreamingHandle(start));
    }

private:
    std::vector<const DeviceModel*> models_;
};

// The system clock, counting the loop's sleeps.
class CountingClock final : public Clock {
public:
    time_point now() override { return system_clock().now(); }
    void sleep(duration d) override {
        ++sleeps;
        system_clock().sleep(d);
    }
    std::atomic<int> sleeps{0};
};

// Returns a pointer into the catalogue, or null for an unknown id. The buses dereference it
// directly, so the ids passed here must exist in the catalogue.
const DeviceModel* find(std::string_view id) {
    for (const auto& m : device_models())
        if (m.id == id) return &m;
    return nullptr;
}

// Runs the supervisor on a thread of its own while the benchmark's thread plays the reader,
// looking at LiveDevices about once a millisecond for the length of time given by the argument.
void BM_StreamingInput(benchmark::State& state) {
    const auto run_for = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        auto bus = std::make_shared<StreamingBus>(
            std::vector<const DeviceModel*>{find("pedals_basic"), find("pedals_dac"), find("pedals_legacy")});
        auto live = std::make_shared<LiveDevices>();
        auto [tx, rx] = make_channel<DeviceCommand>();
        SupervisorEnv env;
        env.hid = bus;
        env.profiles = ProfileStore(std::filesystem::temp_directory_path() / "supervisor-bench-profiles");
        env.log = [](std::string_view) {};

        std::atomic<bool> running{true};
        // Plain variables suffice: the loop thread writes them and this thread reads them only
        // after the join.
        double cpu = 0, wall = 0;
        long passes = 0;
        // The lambda is mutable because it moves its captured receiver and environment on into the
        // supervisor, which is created, used and destroyed on this one thread.
        std::thread loop([&, rx = std::move(rx), env = std::move(env)]() mutable {
            Supervisor supervisor(live, std::move(rx), std::move(env));
            supervisor.start();
            supervisor.pass(); // connects the three devices
            // Read after the first pass, so start-up and connecting do not count towards the CPU
            // share.
            const double cpu0 = thread_cpu_seconds();
            const auto t0 = SteadyClock::now();
            while (running.load() && supervisor.pass()) ++passes;
            cpu = thread_cpu_seconds() - cpu0;
            wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        });

        // Reader: staleness of the newest published sample of each device, sampled every 1 ms.
        std::vector<double> staleness_ms;
        // Gives the loop time to connect the devices and work through the first backlog before
        // sampling begins.
        std::this_thread::sleep_for(100ms);
        const auto end = SteadyClock::now() + run_for;
        std::uint64_t generations_seen = 0, last_generation = 0;
        while (SteadyClock::now() < end) {
            std::vector<std::uint32_t> seqs;
            if (auto r = live->read()) {
                // Several generations published between two looks count as one, so this is what a
                // reader polling every millisecond notices, not the number published.
                if (r->generation != last_generation) ++generations_seen;
                last_generation = r->generation;
                for (const auto& [id, snap] : r->devices) {
                    if (!snap.input) continue;
                    const auto* p = snap.input->get_if<PedalsInput>();
                    seqs.push_back(static_cast<std::uint32_t>(p->throttle) | (static_cast<std::uint32_t>(p->brake) << 16));
                }
            }
            // Taken after the snapshot was read, in milliseconds since the bus started, the same
            // scale as the report numbers. Report 2000 seen at 2003.5 ms is 3.5 ms old. A sample
            // that has not been replaced is recorded again at each look with its greater age.
            const double now_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - bus->start).count();
            for (auto n : seqs) staleness_ms.push_back(now_ms - static_cast<double>(n));
            std::this_thread::sleep_for(1ms);
        }
        running = false;
        // The flag is looked at only between passes, so the join waits for the current pass to
        // finish. After it the figures are final.
        loop.join();

        std::sort(staleness_ms.begin(), staleness_ms.end());
        auto pct = [&](double p) {
            // Picks by index from the sorted list, rounding down: with 9,000 samples the 0.99
            // point is index 8909, from 0.99 * 8999. With no samples it gives -1, which cannot be
            // mistaken for a percentile of zero.
            return staleness_ms.empty() ? -1.0 : staleness_ms[static_cast<std::size_t>(p * (staleness_ms.size() - 1))];
        };
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.counters["passes_per_s"] = static_cast<double>(passes) / wall;
        state.counters["stale_p50_ms"] = pct(0.50);
        state.counters["stale_p99_ms"] = pct(0.99);
        state.counters["stale_max_ms"] = pct(1.0);
        state.counters["generations_seen"] = static_cast<double>(generations_seen);
    }
}
// One iteration, because each already runs for the full 3,000 ms and sets the counters afresh.
// Real time is used since the supervisor works on another thread.
BENCHMARK(BM_StreamingInput)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleWakeups(benchmark::State& state) {
    const auto run_for = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        auto bus = std::make_shared<StreamingBus>(std::vector<const DeviceModel*>{});
        auto live = std::make_shared<LiveDevices>();
        auto [tx, rx] = make_channel<DeviceCommand>();
        auto clock = std::make_shared<CountingClock>();
        SupervisorEnv env;
        env.hid = bus;
        env.clock = clock;
        env.profiles = ProfileStore(std::filesystem::temp_directory_path() / "supervisor-bench-profiles");
        env.log = [](std::string_view) {};
        Supervisor supervisor(live, std::move(rx), std::move(env));
        supervisor.start();
        const auto t0 = SteadyClock::now();
        long passes = 0;
        // The time is checked between passes, so the last one may run past the limit; the rates
        // below therefore divide by the measured time, not by run_for.
        while (SteadyClock::now() - t0 < run_for) {
            supervisor.pass();
            ++passes;
        }
        const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        // Each sleep ends in one wake-up, so the clock's count of sleeps stands for wake-ups.
        // Waits that do not go through this clock are not in it.
        state.counters["wakeups_per_s"] = static_cast<double>(clock->sleeps.load()) / wall;
        state.counters["passes_per_s"] = static_cast<double>(passes) / wall;
    }
}
// The loop's own cost per pass, without any waiting: three open pedal sets, each with one new
// input report per pass (the first read returns it, the drain finds nothing more).
class OneReportPerReadHandle final : public HidHandle {
public:
    Status write(std::span<const std::uint8_t> report) override {
        if (report.size() >= 2 && report[0] == 0x03 && report[1] == 0x04) reply_ = true;
        return {};
    }
    Result<std::size_t> read(std::span<std::uint8_t> buffer, std::int32_t) override {
        if (reply_) {
            reply_ = false;
            std::fill(buffer.begin(), buffer.begin() + 31, 0);
            buffer[0] = 0x02;
            return std::size_t{31};
        }
        // Alternates between a report and nothing: successive reads return 15, 0, 15, 0 bytes. The
        // time-out is ignored, so no read blocks, and a reply returned above leaves the
        // alternation untouched.
        pending_ = !pending_;
        if (!pending_) return std::size_t{0};
        ++n_;
        std::fill(buffer.begin(), buffer.begin() + 15, 0);
        // Only the low 16 bits are sent, which is enough to make each report differ from the one
        // before it.
        buffer[1] = n_ & 0xFF;
        buffer[2] = (n_ >> 8) & 0xFF;
        return std::size_t{15};
    }

private:
    bool reply_ = false;
    bool pending_ = false;
    std::uint32_t n_ = 0;
};

class InstantBus final : public HidBackend {
public:
    Status init() override { return {}; }
    Result<std::vector<HidDeviceInfo>> enumerate() override {
        std::vector<HidDeviceInfo> out;
        for (auto id : {"pedals_basic", "pedals_dac", "pedals_legacy"}) {
            const auto* m = find(id);
            out.push_back({m->id, m->vendor_id, m->product_id, 0x0100, 0x0001, m->display_name});
        }
        return out;
    }
    Result<std::unique_ptr<HidHandle>> open(const std::string&) override {
        return std::unique_ptr<HidHandle>(new OneReportPerReadHandle());
    }
};

void BM_PassCost(benchmark::State& state) {
    auto live = std::make_shared<LiveDevices>();
    auto [tx, rx] = make_channel<DeviceCommand>();
    SupervisorEnv env;
    env.hid = std::make_shared<InstantBus>();
    env.clock = std::make_shared<tessard::testing::ManualClock>(); // rescans every 2 virtual seconds only
    env.profiles = ProfileStore(std::filesystem::temp_directory_path() / "supervisor-bench-profiles");
    env.log = [](std::string_view) {};
    Supervisor supervisor(live, std::move(rx), std::move(env));
    supervisor.start();
    supervisor.pass();
    // One supervisor serves all iterations, with the connecting pass already done above, so the
    // timing covers steady running only.
    for (auto _ : state) supervisor.pass();
}
BENCHMARK(BM_PassCost);

BENCHMARK(BM_IdleWakeups)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
