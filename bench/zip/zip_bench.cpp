// A 200 MB package (uncompressed) of 100 files, deflated by Debian's zip, extracted into a fresh
// folder per iteration: our reader against `unzip -q`. Goal: no slower than unzip.
// The package is made once in $TMPDIR (or /tmp) and reused by later runs.
#include "daemon/src/ota/zip_reader.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path work_dir() {
    // The error_code overload keeps an unusable temporary directory from throwing. Nothing is
    // created here; package() and fresh() make the folders they need.
    std::error_code ec;
    fs::path t = fs::temp_directory_path(ec);
    if (ec) t = "/tmp";
    return t / "tessard_zip_bench";
}

// Text-like lines with some incompressible stretches, like programs and their data files.
void write_content(const fs::path& p, std::size_t n, std::uint32_t seed) {
    // The mask 15 below picks from exactly sixteen entries, so a longer or shorter table needs
    // another way to pick.
    static const char* words[] = {"wheel ", "pedal ", "hub ", "shifter ", "brake ", "clutch ", "gear ", "rpm\n",
                                  "config ", "profile ", "device ", "led ", "haptic ", "axis ", "curve ", "dac\n"};
    std::string s;
    s.reserve(n);
    std::uint32_t x = seed * 2654435761u + 7;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        // Six bits are zero about once in 64 draws. Words average just under six bytes, so 63 of
        // them give some 370 bytes against a stretch of 256 random ones: roughly two fifths
        // resists deflate.
        if (((x >> 20) & 63) == 0) {
            for (int i = 0; i < 256 && s.size() < n; ++i) {
                x = x * 1103515245u + 12345u;
                s += static_cast<char>(x >> 24);
            }
        } else {
            s += words[(x >> 16) & 15];
        }
    }
    // The last word can overshoot by up to seven bytes. Cutting to n keeps the total at the
    // 200,000,000 bytes that the benchmarks report.
    s.resize(n);
    std::ofstream(p, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
}

const fs::path& package() {
    static const fs::path zip = [] {
        fs::path dir = work_dir();
        fs::path z = dir / "package.zip";
        // An existing archive is taken whatever it holds, so after a change to the content or the
        // file count, delete it or the old one is measured.
        if (fs::exists(z)) return z;
        fs::create_directories(dir / "src" / "lib");
        for (int i = 0; i < 100; ++i)
            write_content(dir / "src" / (i % 2 ? "lib" : ".") / ("file" + std::to_string(i) + ".bin"), 2'000'000,
                          static_cast<std::uint32_t>(i + 1));
        // Changing into the source folder keeps the entry names relative to it.
        std::string cmd = "cd '" + (dir / "src").string() + "' && zip -q -6 -r '" + z.string() + "' .";
        if (std::system(cmd.c_str()) != 0) std::abort();
        fs::remove_all(dir / "src");
        return z;
    }();
    return zip;
}

void fresh(const fs::path& out) {
    fs::remove_all(out);
    fs::create_directories(out);
}

void BM_ZipReaderExtractAll(benchmark::State& state) {
    const fs::path out = work_dir() / "out_reader";
    // Called ahead of the timed loop, so building the package on a first run is not measured.
    const fs::path& zip_path = package();
    for (auto _ : state) {
        state.PauseTiming();
        fresh(out);
        state.ResumeTiming();
        int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
        auto zip = tessard::ota::ZipArchive::open_fd(fd);
        if (!zip || !zip->extract_all(out)) state.SkipWithError("extraction failed");
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200'000'000);
    fs::remove_all(out);
}

void BM_UnzipQ(benchmark::State& state) {
    const fs::path out = work_dir() / "out_unzip";
    const std::string cmd = "unzip -q -o '" + package().string() + "' -d '" + out.string() + "'";
    for (auto _ : state) {
        state.PauseTiming();
        fresh(out);
        state.ResumeTiming();
        // The measured time includes starting a shell and the unzip process.
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("unzip failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200'000'000);
    fs::remove_all(out);
}

} // namespace

// Wall time is compared because unzip works in a child process, whose CPU time the benchmark's own
// CPU clock would miss.
BENCHMARK(BM_ZipReaderExtractAll)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnzipQ)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
