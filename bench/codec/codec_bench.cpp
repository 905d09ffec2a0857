// Input parsing per report (with the allocations it makes) and one full pedals configuration
// write through the simulated bus.
#include "base/tests/manual_clock.h"
#include "daemon/sim/sim_hid_bus.h"
#include "daemon/src/device/codec.h"
#include "daemon/src/device/input.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Counting replacement of the global allocator; GCC cannot see that new and delete pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Measures how long decoding an input report and encoding a pedals configuration take, and how
// many heap allocations decoding makes. The replaced global operator new adds to one counter, and
// the two parsing benchmarks read it before and after their loops and report the difference per
// iteration. They take their bytes from the same sample table, so parsing alone can be compared
// with parsing behind a handle read. The encoding benchmarks run once with the simulated bus and
// once without it.
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here, so a zero-size
    // request asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace tessard;
using device::InputLayout;

std::vector<std::uint8_t> sample_report(InputLayout layout) {
    switch (layout) {
    case InputLayout::pedals: return {0x01, 0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 1, 0, 2, 0, 3, 0, 0, 0};
    case InputLayout::handbrake: return {0x01, 0x01, 0x34, 0x12, 0x78, 0x56};
    case InputLayout::button_box: return {0x01, 1, 2, 3, 4};
    case InputLayout::wheel_hub: {
        std::vector<std::uint8_t> r(64, 0);
        r[0] = 0x01;
        r[1] = 0xFF;
        r[13] = 3;
        r[18] = 4;
        return r;
    }
    case InputLayout::shifter: return {0x04, 0x03};
    case InputLayout::none: break;
    }
    return {};
}

void BM_parse_input(benchmark::State& state) {
    const auto layout = static_cast<InputLayout>(state.range(0));
    const auto report = sample_report(layout);
    // Read after the sample is built, so the vector behind it stays out of the count.
    const auto before = g_allocations.load();
    for (auto _ : state) {
        auto s = device::parse_input(layout, report);
        benchmark::DoNotOptimize(s);
    }
    // kAvgIterations divides the difference by the iteration count: 2000 allocations over 1000
    // iterations show as 2.
    state.counters["allocs/report"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
    state.SetLabel(std::string(device::to_string(layout)));
}
BENCHMARK(BM_parse_input)->DenseRange(0, 4);

// A handle that always has the same report queued, then nothing: one read_input call is one
// report plus the empty drain read.
class OneReportHandle final : public device::HidHandle {
public:
    explicit OneReportHandle(std::vector<std::uint8_t> r) : report_(std::move(r)) {}
    Status write(std::span<const std::uint8_t>) override { return {}; }
    Result<std::size_t> read(std::span<std::uint8_t> buffer, std::int32_t) override {
        // The flag starts false and is flipped before the test, so the first read delivers the
        // report and the second returns 0. A caller that stopped after one read would find the
        // next call starting on the empty read.
        give_ = !give_;
        if (!give_) return std::size_t{0};
        // The buffer must hold the whole report; the longest sample, the wheel hub's, is 64 bytes.
        std::copy(report_.begin(), report_.end(), buffer.begin());
        return report_.size();
    }

private:
    std::vector<std::uint8_t> report_;
    bool give_ = false;
};

void BM_read_input(benchmark::State& state) {
    const auto layout = static_cast<InputLayout>(state.range(0));
    OneReportHandle handle(sample_report(layout));
    const auto before = g_allocations.load();
    for (auto _ : state) {
        auto s = device::read_input(handle, layout, 0);
        benchmark::DoNotOptimize(s);
    }
    state.counters["allocs/report"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
    state.SetLabel(std::string(device::to_string(layout)));
}
BENCHMARK(BM_read_input)->Arg(0)->Arg(3);

const device::DeviceModel& pedals_dac_model() {
    // Takes the first model with the DAC pedal codec and aborts if there is none, as the write
    // benchmark has nothing to run on without it.
    for (const auto& m : device::device_models()) {
        if (m.codec == device::CodecKind::pedals_dac) return m;
    }
    std::abort();
}

// encode_config + six writes + commit, as a saving ApplyConfig does on a DAC pedal set.
void BM_pedals_config_write_through_sim(benchmark::State& state) {
    tessard::testing::ManualClock clock;
    sim::SimHidBus bus(clock);
    const auto& model = pedals_dac_model();
    const auto id = bus.attach(model, sim::InterfaceLayout::separate);
    auto handle = std::move(bus.open(bus.control_path(id))).value();
    device::DeviceConfig config = device::PedalsConfig::default_with_dac();
    std::size_t n = 0;
    for (auto _ : state) {
        auto reports = device::encode_config(model.codec, config);
        for (const auto& r : *reports) benchmark::DoNotOptimize(handle->write(r));
        benchmark::DoNotOptimize(handle->write(*device::encode_commit(model.codec, config)));
        // At seven writes an iteration, 7168 writes pass between two clears. The timer is paused
        // so that emptying the log is not charged to the writes.
        if (++n % 1024 == 0) {
            state.PauseTiming();
            bus.clear_writes(); // keep the write log from growing without bound
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_pedals_config_write_through_sim);

// Encoding alone, without handle or commit; set against the benchmark above, it shows what the
// simulated writes add.
void BM_encode_pedals_config(benchmark::State& state) {
    device::DeviceConfig config = device::PedalsConfig::default_with_dac();
    for (auto _ : state) {
        auto reports = device::encode_config(device::CodecKind::pedals_dac, config);
        benchmark::DoNotOptimize(reports);
    }
}
BENCHMARK(BM_encode_pedals_config);

} // namespace
