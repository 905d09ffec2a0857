// Profile store costs: listing and matching over one model with 1,000 profiles (the supervisor
// runs find_active after every configuration read or write), and one save and one load.
#include "daemon/src/device/profile_store.h"
#include "daemon/src/device/profile_toml.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace tessard::device;

namespace {

// Applies to each of the two models, so the fixture saves 2,000 profiles in all. The number is
// also spelled out in the benchmark names, which have to follow a change made here.
constexpr int kProfiles = 1000;

// A temporary root with kProfiles pedal profiles and kProfiles button-box profiles, none of
// which equals the configurations searched for, so find_active reads every pedal profile.
struct Fixture {
    fs::path base;
    // Starts on an empty path because the root is not known yet; the constructor assigns the real
    // store once the temporary directory exists.
    ProfileStore store{fs::path()};

    Fixture() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // string, and afterwards it holds the name of the directory created.
        std::string tmpl = (fs::temp_directory_path() / "profiles_bench.XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        base = tmpl;
        store = ProfileStore(base / "profiles");
        for (int i = 0; i < kProfiles; ++i) {
            PedalsConfig p = PedalsConfig::default_with_dac();
            // Makes the saved configurations differ from one another: 1000 for i = 0 up to 1999
            // for i = 999.
            p.throttle.filter_level = static_cast<std::uint32_t>(1000 + i);
            if (!store.save("pedals", "Profile " + std::to_string(i), p).ok()) std::abort();
            // The number before the dash repeats every 200 profiles: i = 7 gives "7-Box 7" and i =
            // 207 gives "7-Box 207". Prefixes therefore stay within 0 to 199, each shared by five
            // profiles.
            if (!store.save("bb", std::to_string(i % 200) + "-Box " + std::to_string(i), ButtonBoxConfig::make_default()).ok())
                std::abort();
        }
    }
    ~Fixture() {
        // The error_code overload reports a failed removal instead of throwing, since an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(base, ec);
    }
};

// Built on the first call and shared by the store benchmarks until the program exits. Each of them
// calls this before its timed loop, so the saves in the constructor are not measured.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_List1000(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.store.list("pedals"));
}
BENCHMARK(BM_List1000)->Unit(benchmark::kMillisecond);

void BM_FindActivePedalsNoMatch1000(benchmark::State& state) {
    Fixture& f = fixture();
    const DeviceConfig current = PedalsConfig::make_default();
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store.find_active(ConfigKind::pedals, "pedals", current, std::nullopt));
}
BENCHMARK(BM_FindActivePedalsNoMatch1000)->Unit(benchmark::kMillisecond);

void BM_FindActiveButtonBox1000(benchmark::State& state) {
    Fixture& f = fixture();
    ButtonBoxConfig box = ButtonBoxConfig::make_default();
    box.slot_index = 254; // no name carries it: the whole list is scanned
    const DeviceConfig current = box;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.store.find_active(ConfigKind::button_box, "bb", current, std::nullopt));
}
BENCHMARK(BM_FindActiveButtonBox1000)->Unit(benchmark::kMillisecond);

void BM_SaveOne(benchmark::State& state) {
    Fixture& f = fixture();
    const DeviceConfig config = PedalsConfig::default_with_dac();
    for (auto _ : state)
        if (!f.store.save("single", "Race", config).ok()) state.SkipWithError("save failed");
}
BENCHMARK(BM_SaveOne)->Unit(benchmark::kMicrosecond);

void BM_LoadOne(benchmark::State& state) {
    Fixture& f = fixture();
    // Saved here as well, so that this benchmark also works when a filter leaves BM_SaveOne out.
    if (!f.store.save("single", "Race", PedalsConfig::default_with_dac()).ok()) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(f.store.load("single", "Race"));
}
BENCHMARK(BM_LoadOne)->Unit(benchmark::kMicrosecond);

void BM_ToToml(benchmark::State& state) {
    const DeviceConfig config = ButtonBoxConfig::make_default();
    for (auto _ : state) benchmark::DoNotOptimize(config_to_toml(config));
}
BENCHMARK(BM_ToToml)->Unit(benchmark::kMicrosecond);

void BM_FromToml(benchmark::State& state) {
    // The text is made once outside the loop, so only the parsing is timed.
    const std::string text = config_to_toml(ButtonBoxConfig::make_default());
    for (auto _ : state) benchmark::DoNotOptimize(config_from_toml(text));
}
BENCHMARK(BM_FromToml)->Unit(benchmark::kMicrosecond);

} // namespace
