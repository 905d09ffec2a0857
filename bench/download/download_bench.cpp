// download_verified of a 200 MB file from the loopback server against `curl -o` of the same file
// followed by `openssl dgst -sha256`, and against the same work done by tools: that plus
// `openssl pkeyutl -verify` of the file's Ed25519 signature. Goal: ours within 1.2x of theirs.
// Prints the ratios.
#include "daemon/src/ota/download.h"
#include "daemon/src/ota/signature.h"
#include "daemon/src/ota/tests/net_test_support.h"
#include "daemon/src/ota/version.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

namespace {

using namespace tessard::ota;
using tessard::ota::testing::NetTestServer;

// Times the project's verified download against shell pipelines of curl and openssl fetching the
// same random file, over plain HTTP and over TLS. One fixture, built on first use, publishes the
// file on the local test server and prepares its hash, signature and key in the forms both sides
// need. Each benchmark leaves its mean and best time in a shared map under a side-and-transport
// name. After the runs, main pairs those names up and prints the ratios, so the names written and
// looked up must agree.
constexpr size_t kSize = 200u << 20;

struct Fixture {
    Artifact plain, tls;
    PublicKey pk{};
    std::filesystem::path out, pk_pem, sig_bin;
    Fixture() {
        auto& server = NetTestServer::get();
        // Done before any transfer; the curl started later inherits this process's environment, so
        // proxy variables left in it would apply there too.
        testing::clear_proxy_env();
        // libsodium has to be initialised before the random bytes and the key pair below. It
        // returns 1 when that has already happened, so only a negative result is a failure.
        if (sodium_init() < 0) std::abort();
        std::string data(kSize, '\0');
        randombytes_buf(data.data(), data.size());
        server.put_file("big.bin", data);
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk.data(), sk);
        unsigned char sig[crypto_sign_BYTES];
        // Signs the file's full content, not its hash. The one signature goes out twice: as Base64
        // text in the artifacts and as raw bytes in the file that pkeyutl reads.
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        // The length macro counts the closing NUL, so 64 signature bytes need 88 characters plus
        // one.
        char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
        std::string hex = hex_lower(std::span<const unsigned char>(md, sizeof md));
        // Both artifacts carry the same hash and signature, and only the URL differs, so the two
        // transports are compared on equal content.
        plain = Artifact{server.http_url("/files/big.bin"), hex, b64};
        tls = Artifact{server.https_url("/files/big.bin"), hex, b64};
        out = server.work_dir() / "out.bin";
        // The key as openssl reads it: SubjectPublicKeyInfo of an Ed25519 key, then the raw key.
        std::string spki("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
        // The 12 header bytes plus the 32 key bytes give the 44 that the Base64 buffer below is
        // sized for; a change to either part must change that number too.
        spki.append(reinterpret_cast<const char*>(pk.data()), pk.size());
        char spki64[sodium_base64_ENCODED_LEN(44, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(spki64, sizeof spki64, reinterpret_cast<const unsigned char*>(spki.data()), spki.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        pk_pem = server.work_dir() / "release.pem";
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before any openssl command opens it.
        std::ofstream(pk_pem) << "-----BEGIN PUBLIC KEY-----\n" << spki64 << "\n-----END PUBLIC KEY-----\n";
        sig_bin = server.work_dir() / "big.sig";
        std::ofstream(sig_bin, std::ios::binary).write(reinterpret_cast<const char*>(sig), sizeof sig);
    }
};

// Built by the first benchmark that asks for it and kept until exit. The callers fetch it before
// their loops, so making and signing the file is never part of a measured time.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Mean and best run of each side; the best is the steadier figure on a shared machine.
std::map<std::string, std::pair<double, double>> seconds_per_run;

// A later run under the same name replaces the earlier entry. The byte count covers all runs,
// which lets the library print a throughput beside the times.
void record(benchmark::State& state, const char* name, double total, double best, int runs) {
    seconds_per_run[name] = {total / runs, best};
    state.SetBytesProcessed(static_cast<int64_t>(kSize) * runs);
}

void run_ours(benchmark::State& state, bool use_tls) {
    auto& f = fixture();
    // These two objects live until the function returns, so the fixture's key and the test
    // server's CA stay in force for each download in the loop.
    ScopedReleaseKey key(f.pk);
    ScopedRootCertificates roots(NetTestServer::get().ca_pem());
    double total = 0, best = 0;
    int runs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto st = download_verified(use_tls ? f.tls : f.plain, f.out, kMaxUpdatePackageBytes, [](double) {});
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += t;
        // The first run has to set the value: taking the minimum with the initial 0 would leave it
        // at 0 for good. Times of 0.50 and 0.45 s give 0.50, then 0.45.
        best = runs == 0 ? t : std::min(best, t);
        ++runs;
        if (!st) state.SkipWithError(st.error().full().c_str());
    }
    record(state, use_tls ? "ours_https" : "ours_http", total, best, runs);
}

// `verify`: the same work as ours, the Ed25519 signature checked too (pkeyutl prints
// "Signature Verified Successfully" and fails otherwise).
void run_theirs(benchmark::State& state, bool use_tls, bool verify) {
    auto& f = fixture();
    const std::string ca = NetTestServer::get().ca_file().string();
    // With && a failing step stops the chain and becomes the exit code checked below. --fail makes
    // curl report an HTTP error that way, where it would otherwise save the error page and
    // succeed.
    std::string cmd = "curl -s --fail " + (use_tls ? "--cacert " + ca + " " + f.tls.url : f.plain.url) + " -o " +
                      f.out.string() + " && openssl dgst -sha256 " + f.out.string() + " >/dev/null";
    if (verify)
        cmd += " && openssl pkeyutl -verify -pubin -inkey " + f.pk_pem.string() + " -rawin -in " + f.out.string() +
               " -sigfile " + f.sig_bin.string() + " >/dev/null";
    double total = 0, best = 0;
    int runs = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // The time includes starting the shell and each tool, as well as the transfer and the
        // hashing.
        int rc = std::system(cmd.c_str());
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total += t;
        best = runs == 0 ? t : std::min(best, t);
        ++runs;
        if (rc != 0) state.SkipWithError("curl or openssl failed");
    }
    // Gives "theirs_http", "same_https" and so on; main builds its lookup keys from the same
    // prefixes.
    std::string name = std::string(verify ? "same_" : "theirs_") + (use_tls ? "https" : "http");
    record(state, name.c_str(), total, best, runs);
}

void BM_DownloadVerified_Http(benchmark::State& s) { run_ours(s, false); }
void BM_CurlPlusDgst_Http(benchmark::State& s) { run_theirs(s, false, false); }
void BM_CurlDgstVerify_Http(benchmark::State& s) { run_theirs(s, false, true); }
void BM_DownloadVerified_Https(benchmark::State& s) { run_ours(s, true); }
void BM_CurlPlusDgst_Https(benchmark::State& s) { run_theirs(s, true, false); }
void BM_CurlDgstVerify_Https(benchmark::State& s) { run_theirs(s, true, true); }

// The count is fixed at eight because each run moves the whole file. Real time is needed for the
// tools' side: curl and openssl work in child processes, whose CPU time is not counted for this
// one.
BENCHMARK(BM_DownloadVerified_Http)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlPlusDgst_Http)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDgstVerify_Http)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadVerified_Https)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlPlusDgst_Https)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlDgstVerify_Https)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* t : {"http", "https"}) {
        auto ours = seconds_per_run.find(std::string("ours_") + t);
        // A benchmark filter can leave either side out, so a ratio is printed only when both
        // entries exist.
        if (ours == seconds_per_run.end()) continue;
        for (auto [key, what] : {std::pair{"theirs_", "curl -o + openssl dgst"},
                                 std::pair{"same_", "curl -o + openssl dgst + pkeyutl -verify (same work)"}}) {
            auto theirs = seconds_per_run.find(key + std::string(t));
            if (theirs != seconds_per_run.end())
                std::printf("%s: mean ours %.3f s / %s %.3f s = %.2f; best %.3f s / %.3f s = %.2f (goal <= 1.20)\n",
                            t, ours->second.first, what, theirs->second.first,
                            ours->second.first / theirs->second.first, ours->second.second, theirs->second.second,
                            ours->second.second / theirs->second.second);
        }
    }
    // The goal is only printed next to the ratios; missing it does not change the exit code.
    return 0;
}
