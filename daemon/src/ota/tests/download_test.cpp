/*
 * Runs verified downloads against a local HTTP server and checks the result, the error text and
 * what is left on disk. Each test signs with a fresh key pair whose public half is in force as the
 * release key while the fixture holds it. Content is published on the server together with its
 * digest and signature; a test then spoils one of these, or picks a route that misbehaves, and
 * downloads into its own folder. Further tests cover the size bound, memory use, overlapping
 * downloads to one destination, and the private folder under the temp directory.
 */
#include "daemon/src/ota/download.h"

#include "daemon/src/ota/locations.h"
#include "daemon/src/ota/signature.h"
#include "daemon/src/ota/tests/net_test_support.h"
#include "daemon/src/ota/version.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace tessard::ota {
namespace {

namespace fs = std::filesystem;
using testing::NetTestServer;

// A file that cannot be opened reads as an empty string, so tests that care about the difference
// check for existence separately.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The server is shared through get(), while the key pair and output folder belong to a single
// test. The folder is named after the test, so tests do not see each other's files.
class Download : public ::testing::Test {
protected:
    NetTestServer& server = NetTestServer::get();
    PublicKey pk{};
    unsigned char sk[crypto_sign_SECRETKEYBYTES]{};
    // Optional so that a test can take the key out of force early by resetting it; otherwise it
    // goes with the fixture.
    std::optional<ScopedReleaseKey> key;
    fs::path out;

    // Proxy variables are cleared first, as they could send requests for the local server
    // elsewhere. sodium_init has to run before a key is made; it returns 1 when the library is
    // already set up, hence the check for >= 0. The output folder is removed and not made again,
    // because the download has to create it.
    void SetUp() override {
        testing::clear_proxy_env();
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk.data(), sk);
        key.emplace(pk);
        out = server.work_dir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(out);
    }

    std::string sign(std::string_view data) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        // The length macro counts the terminating NUL: 64 signature bytes make 88 characters, so
        // the buffer has 89.
        char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
        return b64;
    }
    static std::string sha256_hex(std::string_view data) {
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
        return hex_lower(std::span<const unsigned char>(md, sizeof md));
    }
    // Publishes `content` as /files/NAME and describes it as a release would.
    Artifact publish(const std::string& name, const std::string& content, const std::string& route = "files") {
        // The route picks how the server delivers the same file, for example "nolength" or "cut".
        // Digest and signature describe the full content whatever the route delivers.
        server.put_file(name, content);
        return Artifact{server.http_url("/" + route + "/" + name), sha256_hex(content), sign(content)};
    }
    // The bytes depend on their index alone, so a shorter payload is a prefix of a longer one.
    // Byte 0 is zero.
    static std::string payload(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
        return s;
    }
};

TEST_F(Download, VerifiesAndReportsProgressInOrder) {
    const std::string content = payload(3 << 20);
    Artifact a = publish("pkg.zip", content);
    std::vector<double> fractions;
    // Neither "a" nor "b" exists yet; a missing parent must not make the download fail.
    fs::path dest = out / "a" / "b" / "download.zip"; // folders are made
    auto st = download_verified(a, dest, kMaxUpdatePackageBytes, [&](double f) { fractions.push_back(f); });
    ASSERT_TRUE(st) << st.error().full();
    EXPECT_EQ(slurp(dest), content);
    ASSERT_FALSE(fractions.empty());
    // Strictly rising, so no fraction is reported twice, and the last one is exactly 1.
    for (size_t i = 1; i < fractions.size(); ++i) EXPECT_LT(fractions[i - 1], fractions[i]);
    EXPECT_GT(fractions.front(), 0.0);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

    // A second run truncates what the first left.
    std::ofstream(dest, std::ios::app) << "tail";
    ASSERT_TRUE(download_verified(a, dest, kMaxUpdatePackageBytes));
    EXPECT_EQ(slurp(dest), content);
}

// Two ways to have no fraction: the server announces no length, or the body is empty and there is
// nothing to take a fraction of. Both downloads still have to verify and leave a file.
TEST_F(Download, NoFractionWithoutAnnouncedLength) {
    struct Case {
        std::string name, content, route;
    } cases[] = {{"nolen.bin", payload(200000), "nolength"}, {"empty.bin", "", "files"}};
    for (const auto& c : cases) {
        Artifact a = publish(c.name, c.content, c.route);
        int calls = 0;
        auto st = download_verified(a, out / c.name, kMaxUpdatePackageBytes, [&](double) { ++calls; });
        ASSERT_TRUE(st) << c.name << ": " << st.error().full();
        EXPECT_EQ(calls, 0) << c.name;
        EXPECT_EQ(slurp(out / c.name), c.content);
    }
}

TEST_F(Download, ExpectedDigestIsTrimmedAndLowerCased) {
    const std::string content = "firmware image";
    Artifact a = publish("fw.bin", content);
    std::string upper = a.sha256;
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The list copies its strings before the loop starts, so assigning to a.sha256 in the body
    // does not change the later entries.
    for (const std::string& digest : {upper, "  " + a.sha256 + "\n", "\t" + upper + " \r\n"}) {
        a.sha256 = digest;
        auto st = download_verified(a, out / "fw.bin", kMaxUpdatePackageBytes);
        EXPECT_TRUE(st) << '"' << digest << "\": " << st.error().full();
    }
}

TEST_F(Download, DigestMismatchKeepsTheFile) {
    const std::string content = payload(100000);
    Artifact a = publish("m.zip", content);
    const std::string real = a.sha256;
    // The message has to show the digest as it was compared, trimmed and in lower case, so the
    // padded run of 'A' appears as 64 times 'a'.
    a.sha256 = " " + std::string(64, 'A') + "\n";
    auto st = download_verified(a, out / "m.zip", kMaxUpdatePackageBytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "sha256 mismatch: expected " + std::string(64, 'a') + ", got " + real);
    // A file with the wrong digest stays under the destination's name, so callers must go by the
    // returned status and not by the file being there.
    EXPECT_EQ(slurp(out / "m.zip"), content);
}

TEST_F(Download, SignatureFailuresShowOneText) {
    const std::string content = "package";
    Artifact a = publish("s.zip", content);
    const std::string good = a.signature;
    std::string other = sign("other bytes");
    // A valid signature over other bytes, text that is not base64, an empty one, and one that lost
    // its first 4 characters and so decodes 3 bytes short. The user sees one text for all of them;
    // the chain keeps the cause below it.
    for (const std::string& sig : {other, std::string("not base64!"), std::string(""), good.substr(4)}) {
        a.signature = sig;
        auto st = download_verified(a, out / "s.zip", kMaxUpdatePackageBytes);
        ASSERT_FALSE(st) << sig;
        EXPECT_EQ(st.error().message(), "signature verification failed");
        EXPECT_GE(st.error().chain().size(), 2u);
    }
    // Signed with a key that is not the one in force.
    key.reset();
    // This signature fits the bytes, so the key in force is the one thing that can make the check
    // fail.
    a.signature = good;
    auto st = download_verified(a, out / "s.zip", kMaxUpdatePackageBytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "signature verification failed");
}

TEST_F(Download, FailedStatusLeavesTheDestinationUntouched) {
    fs::path dest = out / "sub" / "download.zip";
    // The digest and signature are placeholders: the 404 ends the download before either is looked
    // at.
    Artifact a{server.http_url("/files/missing.zip"), "00", "AA=="};
    auto st = download_verified(a, dest, kMaxUpdatePackageBytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "HTTP status client error (404 Not Found) for url (" + server.http_url("/files/missing.zip") + ")");
    EXPECT_TRUE(fs::is_directory(dest.parent_path()));
    EXPECT_FALSE(fs::exists(dest));

    // With a file already in place, a failed request must leave its content alone, so the
    // destination may not be opened for writing before the status is known.
    std::ofstream(dest) << "previous package";
    ASSERT_FALSE(download_verified(a, dest, kMaxUpdatePackageBytes));
    EXPECT_EQ(slurp(dest), "previous package");
}

TEST_F(Download, ErrorTextsOfEachStep) {
    // Nothing is expected to listen on port 1, so the connection is refused.
    Artifact refused{"http://127.0.0.1:1/x.zip", "00", "AA=="};
    auto st = download_verified(refused, out / "x.zip", kMaxUpdatePackageBytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "download http://127.0.0.1:1/x.zip");

    Artifact bad_url{"foo", "00", "AA=="};
    // "foo" has no scheme, so no request can be sent; the error gets the same "download ..."
    // context as a refused connection.
    st = download_verified(bad_url, out / "x.zip", kMaxUpdatePackageBytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "download foo");

    // The body ends before it is complete, which surfaces as a read error and not as a digest
    // mismatch.
    Artifact cut = publish("cut.zip", payload(400000), "cut");
    st = download_verified(cut, out / "cut.zip", kMaxUpdatePackageBytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "read download chunk");

    // A folder that cannot be made shows at file creation, with the system's text.
    fs::create_directories(out);
    // A plain file stands where a folder is needed, so opening a path below it gives ENOTDIR.
    std::ofstream(out / "plain-file") << "x";
    Artifact ok = publish("ok.zip", "ok");
    st = download_verified(ok, out / "plain-file" / "dir" / "ok.zip", kMaxUpdatePackageBytes);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::system_category().message(ENOTDIR));
}

TEST_F(Download, WriteFailureIsTheSystemsText) {
    // A file size limit makes the writes fail part-way (EFBIG once the signal is ignored).
    Artifact a = publish("full.bin", payload(1 << 20));
    struct sigaction ignore {}, saved {};
    // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
    // limit returns EFBIG.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Lowers the soft limit alone; the hard limit stays, so the old value can be set again without
    // privileges.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto st = download_verified(a, out / "full.bin", kMaxUpdatePackageBytes);
    // The limit applies to the whole process, so it is lifted before the first assertion. A
    // failing ASSERT returns from the test and would otherwise leave it on for the tests that
    // follow.
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &saved, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), std::system_category().message(EFBIG));
    EXPECT_EQ(fs::file_size(out / "full.bin"), 64u * 1024) << "the partial file stays under its name";
}

TEST_F(Download, CancelEndsTheDownload) {
    CancelToken cancel;
    Artifact slow{server.http_url("/slow"), "00", "AA=="};
    int calls = 0;
    auto st = download_verified(slow, out / "slow.bin", kMaxUpdatePackageBytes, [&](double) {
        // Cancels from within the first progress report, so the transfer is certainly under way.
        // The placeholder digest is not reached, since the cancellation ends the download first.
        if (++calls == 1) cancel.cancel();
    }, cancel);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "download cancelled");
}

// Every entry of a folder by name (none when the folder is missing).
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The overload with an error code yields an empty range for a missing folder instead of
    // throwing.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A body past the bound, however it comes and whatever its head says, fails the download as soon
// as it passes the bound: nothing past the bound reaches the disk, the partial file goes, a file
// already at the destination stays as it was, and the transfer stops there.
TEST_F(Download, ABodyPastTheBoundFailsAndLeavesNoPartialFile) {
    // 1 MiB, which is also the figure the error text must show.
    constexpr std::uint64_t kBound = 1u << 20;
    const std::string exact = payload(kBound);
    Artifact fits = publish("exact.bin", exact);
    ASSERT_TRUE(download_verified(fits, out / "exact.bin", kBound)) << "the bound itself is allowed";
    EXPECT_EQ(slurp(out / "exact.bin"), exact);
    fs::remove(out / "exact.bin");

    // One byte past the bound, 1048577 in all, with the matching digest and signature, so size is
    // the only reason to refuse it.
    Artifact over = publish("over.bin", exact + "x");
    struct Case {
        std::string route; // a body without end when it has a tag
        bool tagged;
        // Chooses download_verified_bytes, which returns the content as well, so both entry points
        // are held to the bound.
        bool keep_bytes;
        bool dest_exists;
    } cases[] = {
        {"endless", true, false, false},       {"trickle", true, false, true},
        {"announce/2000000", true, true, false}, {"files/over.bin", false, false, false},
        {"nolength/over.bin", false, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A tag of its own for each case lets the server tell which transfer has ended.
        const std::string tag = "download-" + std::to_string(n++);
        SCOPED_TRACE(c.route);
        const fs::path dir = out / tag;
        const fs::path dest = dir / "image.bin";
        if (c.dest_exists) {
            fs::create_directories(dir);
            std::ofstream(dest) << "previous image";
        }
        Artifact a{server.http_url("/" + c.route + (c.tagged ? "/" + tag : "")), over.sha256, over.signature};
        std::vector<double> fractions;
        auto sink = [&](double f) { fractions.push_back(f); };
        Status st;
        if (c.keep_bytes) {
            auto bytes = download_verified_bytes(a, dest, kBound, sink);
            ASSERT_FALSE(bytes);
            // Moves the error into a Status so that both entry points go through the same checks
            // below.
            st = Status(std::move(bytes).error());
        } else {
            st = download_verified(a, dest, kBound, sink);
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().chain(), std::vector<std::string>{"download larger than 1 MiB"});
        if (c.dest_exists) {
            EXPECT_EQ(names_in(dir), std::vector<std::string>{"image.bin"});
            EXPECT_EQ(slurp(dest), "previous image");
        } else {
            EXPECT_EQ(names_in(dir), std::vector<std::string>{});
        }
        // A body longer than its announced length must not push the fraction above 1.
        for (double f : fractions) EXPECT_LE(f, 1.0);
        if (c.tagged) {
            // Shows that the client closes the connection: a body without end would otherwise keep
            // the transfer going.
            EXPECT_TRUE(server.wait_ended(tag)) << "the transfer goes on";
        }
    }
}

// Reading the current and peak resident size of this process, and resetting the peak.
std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
    return 0;
}
// Writing 5 to clear_refs sets the peak, VmHWM, back to the current resident size, so the peak
// read later belongs to the download alone.
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// The check of a downloaded package streams the file: a 200 MB package costs the process a few
// megabytes of buffers, not its size.
TEST_F(Download, APackageIsCheckedWithoutHoldingIt) {
    constexpr size_t kSize = 200u << 20;
    const fs::path served = server.files_dir() / "large.zip";
    std::string digest, signature;
    {
        // Written and signed through a map of the file, which is gone before the measurement.
        std::ofstream f(served, std::ios::binary | std::ios::trunc);
        std::string block = payload(1 << 20);
        for (size_t i = 0; i < kSize / block.size(); ++i) {
            // Changes the first byte of each of the 200 blocks, so the blocks differ and one
            // written at the wrong place would change the digest.
            block[0] = static_cast<char>(i);
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    {
        // The output stream above is closed by the end of its scope, so the whole file is there to
        // map. The map stays valid after the descriptor is closed.
        const int fd = ::open(served.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        ASSERT_NE(map, MAP_FAILED);
        const std::string_view bytes(static_cast<const char*>(map), kSize);
        digest = sha256_hex(bytes);
        signature = sign(bytes);
        ::munmap(map, kSize);
    }
    Artifact a{server.http_url("/files/large.zip"), digest, signature};
    // The map is gone by now; had it still been there, its pages would count as resident and hide
    // what the download adds.
    ASSERT_TRUE(reset_peak_rss());
    const std::uint64_t before = status_kib("VmRSS:");
    auto st = download_verified(a, out / "large.zip", kMaxUpdatePackageBytes);
    // Both figures are in KiB, so the bound of 64 << 10 on the growth is 64 MiB, well under the
    // 200 MiB a buffered package would cost.
    const std::uint64_t peak = status_kib("VmHWM:");
    ASSERT_TRUE(st) << st.error().full();
    EXPECT_EQ(fs::file_size(out / "large.zip"), kSize);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers' allocators keep freed buffers resident: quarantine, shadow memory.)
    EXPECT_LT(peak - before, 64u << 10) << "peak resident size grew by " << (peak - before) << " KiB";
#endif
    fs::remove(out / "large.zip");
    fs::remove(served);
}

// Two downloads to one destination: the second runs from start to end while the first is in the
// middle of its transfer (held in its progress report). Each ends with its own outcome and its own
// bytes; the file checked is the file kept; no temporary file is left behind.
TEST_F(Download, OverlappingDownloadsToOneDestinationKeepTheirOwnFiles) {
    // The second download succeeds, fails its digest check, or breaks off; none of these may
    // disturb the first.
    struct Case {
        std::string label, second_route;
        bool second_bad_digest;
        std::string second_error; // empty: the second succeeds
    } cases[] = {
        {"second succeeds", "files", false, ""},
        {"second has other bytes than announced", "files", true, "sha256 mismatch"},
        {"second is cut off", "cut", false, "read download chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(out);
        const fs::path dest = out / "download.zip";
        const std::string first = payload(4 << 20);
        std::string second = payload(300000);
        // Without this change the second payload would be a prefix of the first, and bytes mixed
        // up between the two could go unnoticed.
        second[0] = '#';
        Artifact a = publish("first.zip", first);
        Artifact b = publish("second.zip", second, c.second_route);
        if (c.second_bad_digest) b.sha256 = sha256_hex("what the manifest promised");

        // Holds the second result and also marks that the second download has run, so later
        // progress reports return at once.
        std::optional<Result<std::string>> second_result;
        std::string left_by_second;
        // The report is called from inside the first download, which waits until the second has
        // finished. That fixes the order without threads: the second starts and ends within the
        // first, and the first puts its file in place last.
        auto first_result = download_verified_bytes(a, dest, kMaxUpdatePackageBytes, [&](double) {
            if (second_result) return;
            second_result.emplace(download_verified_bytes(b, dest, kMaxUpdatePackageBytes));
            // Read here because the first download replaces this file when it ends.
            left_by_second = slurp(dest);
        });

        ASSERT_TRUE(first_result) << first_result.error().full();
        EXPECT_TRUE(*first_result == first) << "the bytes checked are the first download's own";
        EXPECT_TRUE(slurp(dest) == first) << "the first ended last and left its checked file";
        ASSERT_TRUE(second_result.has_value());
        if (c.second_error.empty()) {
            ASSERT_TRUE(*second_result) << second_result->error().full();
            EXPECT_TRUE(**second_result == second);
            EXPECT_TRUE(left_by_second == second);
        } else {
            ASSERT_FALSE(*second_result);
            // Compares the beginning only, since the mismatch text goes on with the two digests.
            EXPECT_EQ(second_result->error().message().substr(0, c.second_error.size()), c.second_error);
            // A failure leaves its own bytes, as far as they came, under the destination's name.
            EXPECT_EQ(left_by_second, second.substr(0, left_by_second.size()));
            // Rules out a missing file, which slurp() would also read as an empty string and so as
            // a valid prefix.
            EXPECT_FALSE(left_by_second.empty());
        }
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"download.zip"});
    }
}

// Several downloads of one release to one path at once, as repeated clicks start them.
TEST_F(Download, ConcurrentDownloadsToOneDestinationAllVerify) {
    const std::string content = payload(2 << 20);
    Artifact a = publish("same.zip", content);
    const fs::path dest = out / "same" / "download.zip";
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized after, so each thread fills its own element
    // without a lock.
    std::vector<std::optional<Status>> results(6);
    for (auto& r : results) threads.emplace_back([&] { r.emplace(download_verified(a, dest, kMaxUpdatePackageBytes)); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(*r) << r->error().full();
    EXPECT_TRUE(slurp(dest) == content);
    // One entry in the folder means that each of the six downloads cleaned up its temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1);
}

// Points TMPDIR into the test's own folder, so the fallback directory is made there and not in the
// system's shared one.
class TempFallback : public Download {
protected:
    fs::path tmp;
    void SetUp() override {
        // The base setup has to come first, as it chooses the output folder and removes what was
        // in it.
        Download::SetUp();
        tmp = out / "tmp";
        fs::create_directories(tmp);
        setenv("TMPDIR", tmp.c_str(), 1);
    }
    // Later tests in this process must not look for the temp folder of this one.
    void TearDown() override { unsetenv("TMPDIR"); }
};

TEST_F(TempFallback, FolderIsMadePrivate) {
    fs::path dir = firmware_temp_fallback_dir();
    ASSERT_EQ(dir, tmp / "quendral-firmware");
    Artifact a = publish("img.bin", "image");
    ASSERT_TRUE(download_verified(a, dir / "hub-0x0105.bin", kMaxFirmwareImageBytes));
    struct stat st {};
    // lstat does not follow a link, so the mode belongs to the folder itself.
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder left open by an earlier run is closed again.
    chmod(dir.c_str(), 0777);
    // The folder exists already, now with mode 0777; the download has to set its permissions again
    // and not just when it creates it.
    ASSERT_TRUE(download_verified(a, dir / "hub-0x0105.bin", kMaxFirmwareImageBytes));
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(read_file_no_follow(dir / "hub-0x0105.bin").value(), "image");
}

TEST_F(TempFallback, PlantedLinksAreNotFollowed) {
    fs::path dir = firmware_temp_fallback_dir();
    fs::path victim = out / "victim";
    std::ofstream(victim) << "keep me";
    Artifact a = publish("img2.bin", "image");

    // A link in place of the image file is replaced, not written through.
    fs::create_directories(dir);
    // In a shared temp directory someone else could put a link under the expected name; writing
    // through it would overwrite the file it points to.
    fs::create_symlink(victim, dir / "hub-0x0105.bin");
    ASSERT_TRUE(download_verified(a, dir / "hub-0x0105.bin", kMaxFirmwareImageBytes));
    EXPECT_FALSE(fs::is_symlink(dir / "hub-0x0105.bin"));
    EXPECT_EQ(read_file_no_follow(dir / "hub-0x0105.bin").value(), "image");
    EXPECT_EQ(slurp(victim), "keep me");

    // A link in place of the folder.
    fs::remove_all(dir);
    fs::create_directories(out / "elsewhere");
    fs::create_directory_symlink(out / "elsewhere", dir);
    // A linked folder is refused outright, unlike a linked file, which is replaced: everything
    // written into it would land wherever the link leads.
    auto st = download_verified(a, dir / "hub-0x0105.bin", kMaxFirmwareImageBytes);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("not a private folder"), std::string::npos) << st.error().message();
    EXPECT_FALSE(fs::exists(out / "elsewhere" / "hub-0x0105.bin"));
}

} // namespace
} // namespace tessard::ota
