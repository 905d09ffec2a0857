// download_verified of a 200 MB file from the loopback server against `curl -o` of the same file
// followed by `openssl dgst -sha256`. Goal: ours within 1.2x of theirs. Prints the ratio.
#include "daemon/src/ota/download.h"
#include "daemon/src/ota/signature.h"
#include "daemon/src/ota/version.h"
#include "daemon/src/ota/tests/net_test_support.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>

namespace {

using namespace tessard::ota;
using tessard::ota::testing::NetTestServer;

constexpr size_t kSize = 200u << 20;

struct Fixture {
    Artifact plain, tls;
    PublicKey pk{};
    std::filesystem::path out;
    Fixture() {
        auto& server = NetTestServer::get();
        testing::clear_proxy_env();
        if (sodium_init() < 0) std::abort();
        std::string data(kSize, '\0');
        randombytes_buf(data.data(), data.size());
        server.put_file("big.bin", data);
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk.data(), sk);
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
        std::string hex = hex_lower(std::span<const unsigned char>(md, sizeof md));
        plain = Artifact{server.http_url("/files/big.bin"), hex, b64};
        tls = Artifact{server.https_url("/files/big.bin"), hex, b64};
        out = server.work_dir() / "out.bin";
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Mean and best run of each side; the best is the steadier figure on a shared machine.
std::map<std::string, std::pair<double, double>> seconds_per_run;

void record(benchmark::State& state, const char* name, double total, double best, int runs) {
    seconds_per_run[name] = {total / runs, best};
    state.SetBytesProcessed(static_cast<int64_t>(kSize) * runs);
}

void run_ours(benchmark::State& state, bool use_tls) {
    auto& f = fixture();
    ScopedReleaseKey key(f.pk);
    ScopedRootCertificates roots(NetTestServer::get().ca_pem());
    double total = 0, best = 0;
    int runs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto st = download_verified(use_tls ? f.tls : f.plain, f.out, [](double) {});
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += t;
        best = runs == 0 ? t : std::min(best, t);
        ++runs;
        if (!st) state.SkipWithError(st.error().full().c_str());
    }
    record(state, use_tls ? "ours_https" : "ours_http", total, best, runs);
}

void run_theirs(benchmark::State& state, bool use_tls) {
    auto& f = fixture();
    const std::string ca = NetTestServer::get().ca_file().string();
    const std::string cmd = "curl -s --fail " + (use_tls ? "--cacert " + ca + " " + f.tls.url : f.plain.url) +
                            " -o " + f.out.string() + " && openssl dgst -sha256 " + f.out.string() + " >/dev/null";
    double total = 0, best = 0;
    int runs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = std::system(cmd.c_str());
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += t;
        best = runs == 0 ? t : std::min(best, t);
        ++runs;
        if (rc != 0) state.SkipWithError("curl or openssl failed");
    }
    record(state, use_tls ? "theirs_https" : "theirs_http", total, best, runs);
}

void BM_DownloadVerified_Http(benchmark::State& s) { run_ours(s, false); }
void BM_CurlPlusDgst_Http(benchmark::State& s) { run_theirs(s, false); }
void BM_DownloadVerified_Https(benchmark::State& s) { run_ours(s, true); }
void BM_CurlPlusDgst_Https(benchmark::State& s) { run_theirs(s, true); }

BENCHMARK(BM_DownloadVerified_Http)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlPlusDgst_Http)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadVerified_Https)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlPlusDgst_Https)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* t : {"http", "https"}) {
        auto ours = seconds_per_run.find(std::string("ours_") + t);
        auto theirs = seconds_per_run.find(std::string("theirs_") + t);
        if (ours != seconds_per_run.end() && theirs != seconds_per_run.end())
            std::printf("%s: mean ours %.3f s / curl -o + openssl dgst %.3f s = %.2f; best %.3f s / %.3f s = %.2f"
                        " (goal <= 1.20)\n",
                        t, ours->second.first, theirs->second.first, ours->second.first / theirs->second.first,
                        ours->second.second, theirs->second.second, ours->second.second / theirs->second.second);
    }
    return 0;
}
