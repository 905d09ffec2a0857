// The update streams item by item, against the loopback server with packages signed by a test
// key, and ApplyUpdate's answers. The hand-off and the exit are recorded, not carried out.
#include "daemon/src/service/update_ops.h"

#include "daemon/src/ota/handoff.h"
#include "daemon/src/ota/locations.h"
#include "daemon/src/ota/manifest_fetch.h"
#include "daemon/src/ota/signature.h"
#include "daemon/src/ota/tests/net_test_support.h"
#include "daemon/src/ota/tests/zip_test_writer.h"
#include "daemon/src/ota/version.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace tessard::service {
namespace {

namespace fs = std::filesystem;
namespace pb = tessard::v1;
using ota::testing::NetTestServer;
using Stage = pb::UpdateProgress;
using Item = rpc::StreamItem<pb::UpdateProgress>;

// Plain copy of a progress item, so that expected and received items can be compared with == and
// printed. Progress is compared exactly, which works because the expected values are literals such
// as 0.0 and 1.0.
struct Seen {
    int stage;
    double progress;
    std::string message;
    bool operator==(const Seen&) const = default;
};
// Lets a failed comparison print the stage, fraction and text instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.stage << ", " << s.progress << ", \"" << s.message << "\"}";
}

// Each test gets a fresh key pair, an empty folder and the real backend with four pieces replaced:
// the manifest fetch, the staging path, the hand-off and the exit. The download and the version
// comparison stay real. Coroutines run on io_thread and blocking jobs on the pool, so the test
// thread is free to wait for results.
class UpdateOpsTest : public ::testing::Test {
protected:
    NetTestServer& server = NetTestServer::get();
    ota::PublicKey pk{};
    unsigned char sk[crypto_sign_SECRETKEYBYTES]{};
    // Built in SetUp, because it needs the public key generated there.
    std::optional<ota::ScopedReleaseKey> key;
    fs::path dir;

    asio::io_context io;
    // Keeps io.run() from returning in the gaps between two requests, when no coroutine is
    // pending.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    // Two threads, so that two downloads can be in progress at the same time.
    asio::thread_pool pool{2};
    std::thread io_thread;

    // The streams hold this same object through a pointer to const. A function replaced here is
    // therefore what a stream calls from then on, even one that already exists.
    std::shared_ptr<UpdateBackend> backend = std::make_shared<UpdateBackend>(UpdateBackend::real());
    // Both counters are atomic because the exit is counted on the io thread and the hand-off on a
    // pool thread, while the test thread reads them.
    std::atomic<int> exits{0};
    std::atomic<int> spawns{0};
    std::mutex spawn_mutex;
    std::optional<std::string> spawn_sha;
    std::shared_ptr<StagedUpdate> staged = std::make_shared<StagedUpdate>();

    void SetUp() override {
        ota::testing::clear_proxy_env();
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk.data(), sk);
        key.emplace(pk);
        dir = server.work_dir() / ("update_ops_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Files left by an earlier run of the same test would otherwise satisfy the checks on the
        // package path.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The address is worked out at the time of the call, so a test may publish its manifest
        // after SetUp and still have it found.
        backend->fetch_manifest = [this] { return ota::fetch_manifest_from(server.http_url("/files/" + manifest_name())); };
        backend->staging_zip_path = [this]() -> Result<fs::path> { return dir / ".quendral-update" / "download.zip"; };
        backend->spawn_updater = [this](const fs::path&, const std::optional<std::string>& sha) -> Status {
            std::lock_guard lock(spawn_mutex);
            spawn_sha = sha;
            spawns++;
            return {};
        };
        backend->arm_exit = [this](const asio::any_io_executor&) { exits++; };
        io_thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // The order matters: run() must be able to return before its thread is joined. The pool is
        // joined last and waits for jobs still running, such as the download of a dropped stream,
        // which use members of this fixture.
        guard.reset();
        io.stop();
        io_thread.join();
        pool.join();
    }

    // Named after the test, so tests sharing the one server do not overwrite each other's
    // manifest. Publishing twice within a test does replace the first manifest and package.
    std::string manifest_name() const {
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".json";
    }
    std::string sign(std::string_view data) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        // The macro's length includes the terminating zero, so the buffer converts straight to a
        // string: a 64-byte signature gives 88 characters plus the zero.
        char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
        return b64;
    }
    static std::string sha256_hex(std::string_view data) {
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
        return ota::hex_lower(std::span<const unsigned char>(md, sizeof md));
    }
    // Publishes a package and a manifest naming it for this platform (or another one).
    std::string publish(const std::string& version, const std::string& package, const std::string& route = "files",
                        std::optional<std::string> signature = std::nullopt,
                        std::string_view platform = ota::kPlatformKey) {
        const std::string pkg_name = manifest_name() + ".zip";
        server.put_file(pkg_name, package);
        const std::string sha = sha256_hex(package);
        // The hash is that of the package passed in, even when the caller supplies another
        // signature. A wrong signature is then the only thing wrong with the manifest.
        std::string manifest = "{\"version\": \"" + version + "\", \"changelog\": [\"x\"], \"artifacts\": {\"" +
                               std::string(platform) + "\": {\"url\": \"" + server.http_url("/" + route + "/" + pkg_name) +
                               "\", \"sha256\": \"" + sha + "\", \"signature\": \"" +
                               signature.value_or(sign(package)) + "\"}}}";
        server.put_file(manifest_name(), manifest);
        return sha;
    }
    // Repeatable bytes that vary with the position, so a shifted or truncated file does not
    // compare equal. Byte 0 is 0; byte 1 is 2654435761 >> 13 = 324027, whose low eight bits are
    // 187.
    static std::string payload(std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
        return s;
    }

    // Runs one request on the io thread and blocks until it completes. The handler may refer to
    // the local promise because get() waits for it; an exception from the stream is thrown again
    // here. Calling this from the io thread would wait for itself.
    Item next(UpdateItemStream& s) {
        std::promise<Item> p;
        asio::co_spawn(io, s.next(), [&](std::exception_ptr e, Item item) {
            if (e) p.set_exception(e);
            else p.set_value(std::move(item));
        });
        return p.get_future().get();
    }
    // Throws when given the end of the stream, so a stream that stops too early fails the test and
    // cannot keep a loop running.
    static Seen seen(const Item& item) {
        const auto& u = std::get<pb::UpdateProgress>(item);
        return {static_cast<int>(u.stage()), u.progress(), u.message()};
    }
    // Every item up to the end; the end is asked for once more.
    std::vector<Seen> drain(UpdateItemStream& s) {
        std::vector<Seen> out;
        // The limit turns a stream that never ends into a failure: after 100000 items the check
        // below receives another item instead of the end.
        for (int i = 0; i < 100000; ++i) {
            Item item = next(s);
            if (std::holds_alternative<rpc::StreamEnd>(item)) break;
            out.push_back(seen(item));
        }
        EXPECT_TRUE(std::holds_alternative<rpc::StreamEnd>(next(s)));
        return out;
    }
    std::unique_ptr<UpdateItemStream> download_stream() {
        return download_update_stream(staged, backend, pool.get_executor());
    }
    std::unique_ptr<UpdateItemStream> start_stream() { return start_update_stream(backend, pool.get_executor()); }
    // Empty both when nothing is staged and when lock() gives no cell.
    std::optional<fs::path> staged_path() {
        auto cell = staged->lock();
        return cell && *cell ? std::optional<fs::path>((*cell)->path) : std::nullopt;
    }
    // Also empty when a package is staged without a hash, so a test that cares must check the path
    // as well.
    std::optional<std::string> staged_sha() {
        auto cell = staged->lock();
        return cell && *cell ? (*cell)->sha256 : std::nullopt;
    }
};

const Seen kChecking{Stage::CHECKING, 0.0, "Checking for updates\u2026"};
const Seen kDownloading0{Stage::DOWNLOADING, 0.0, "Downloading\u2026"};
const Seen kVerifying{Stage::VERIFYING, 1.0, "Verified signature"};
const Seen kApplying{Stage::APPLYING, 1.0, "Applying update \u2014 restarting\u2026"};
const Seen kReady{Stage::READY, 1.0, "Update downloaded \u2014 ready to install"};

// CHECKING, DOWNLOADING 0.0, rising fractions ending in 1.0, then `tail`.
void expect_download_sequence(const std::vector<Seen>& items, const Seen& tail) {
    // Four is the least that makes the indexing valid, but not enough to pass. With four items the
    // loop does not run, last stays 0.0 and the check for 1.0 fails, so this suits only downloads
    // whose length was announced.
    ASSERT_GE(items.size(), 4u);
    EXPECT_EQ(items[0], kChecking);
    EXPECT_EQ(items[1], kDownloading0);
    double last = 0.0;
    // Covers everything between the two opening and the two closing items. Written as i + 2 < size
    // so that the unsigned size is never reduced below zero.
    for (std::size_t i = 2; i + 2 < items.size(); ++i) {
        EXPECT_EQ(items[i].stage, Stage::DOWNLOADING);
        EXPECT_EQ(items[i].message, "Downloading\u2026");
        EXPECT_GE(items[i].progress, last);
        last = items[i].progress;
    }
    EXPECT_EQ(last, 1.0);
    EXPECT_EQ(items[items.size() - 2], kVerifying);
    EXPECT_EQ(items.back(), tail);
}

TEST_F(UpdateOpsTest, DownloadStagesThePackageOnlyWhenAskedPastVerifying) {
    const std::string sha = publish("9.0.0", payload(3 << 20));
    auto s = download_stream();
    std::vector<Seen> items;
    // Pulled by hand because drain() would at once make the request after VERIFYING, and the state
    // between the two could not be seen.
    for (;;) {
        Item item = next(*s);
        items.push_back(seen(item));
        if (items.back() == kVerifying) break;
    }
    EXPECT_FALSE(staged_path()); // not yet: the step after VERIFYING runs on the next request
    auto rest = drain(*s);
    items.insert(items.end(), rest.begin(), rest.end());
    expect_download_sequence(items, kReady);
    EXPECT_GE(items.size(), 5u);
    EXPECT_EQ(staged_path(), dir / ".quendral-update" / "download.zip");
    // The hash is stored beside the path because ApplyUpdate passes both on to the updater.
    EXPECT_EQ(staged_sha(), sha);
    EXPECT_EQ(spawns.load(), 0);
    EXPECT_EQ(exits.load(), 0);
}

TEST_F(UpdateOpsTest, StartHandsOverAfterVerifyingAndArmsTheExitLast) {
    const std::string sha = publish("9.0.0", payload(100000));
    auto s = start_stream();
    std::vector<Seen> items;
    for (;;) {
        items.push_back(seen(next(*s)));
        if (items.back() == kVerifying) break;
    }
    // The verified package has not been handed over yet: that is the work of the following
    // request.
    EXPECT_EQ(spawns.load(), 0);
    items.push_back(seen(next(*s)));
    EXPECT_EQ(items.back(), kApplying);
    EXPECT_EQ(spawns.load(), 1);
    EXPECT_EQ(spawn_sha, sha);
    EXPECT_EQ(exits.load(), 0); // armed only by the request after APPLYING
    EXPECT_TRUE(std::holds_alternative<rpc::StreamEnd>(next(*s)));
    EXPECT_EQ(exits.load(), 1);
    // Asking again after the end must give the end again without arming a second exit.
    EXPECT_TRUE(std::holds_alternative<rpc::StreamEnd>(next(*s)));
    EXPECT_EQ(exits.load(), 1);
    expect_download_sequence(items, kApplying);
    EXPECT_FALSE(staged_path()); // StartUpdate never touches the cell
}

TEST_F(UpdateOpsTest, NoAnnouncedLengthGivesOneDownloadingItem) {
    // Without a total length no fraction can be worked out, so the opening 0.0 item is the only
    // DOWNLOADING item and the whole sequence is known exactly.
    publish("9.0.0", payload(200000), "nolength");
    auto items = drain(*download_stream());
    EXPECT_EQ(items, (std::vector<Seen>{kChecking, kDownloading0, kVerifying, kReady}));
}

// Every failure row: CHECKING, perhaps the download items, then exactly one ERROR item.
TEST_F(UpdateOpsTest, EveryFailureIsOneErrorItemThenTheEnd) {
    // One failure: arrange changes the backend or the served files just before the stream is made.
    // after_download says that the first DOWNLOADING item is expected before the error, and
    // start_stream selects StartUpdate instead of DownloadUpdate.
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::string message_start;
        bool after_download;
        bool start_stream = false;
    };
    const std::string pkg = payload(50000);
    std::vector<Case> cases = {
        {"manifest missing", [&] { backend->fetch_manifest = [&] {
             return ota::fetch_manifest_from(server.http_url("/files/nothing-here.json")); }; },
         "Check failed: HTTP status client error (404", false},
        {"manifest unreadable", [&] { server.put_file(manifest_name(), "not json"); },
         "Check failed: parse manifest", false},
        // The real bounds, refused from the length the head announces.
        {"manifest past its bound", [&] { backend->fetch_manifest = [&] {
             return ota::fetch_manifest_from(server.http_url(
                 "/announce/" + std::to_string(ota::kMaxManifestBytes + 1) + "/update-manifest-bound")); }; },
         "Check failed: parse manifest", false},
        {"package past its bound",
         [&] { publish("9.0.0", pkg, "announce/" + std::to_string(ota::kMaxUpdatePackageBytes + 1)); },
         "Download/verify failed: download larger than 1 GiB", true},
        {"not newer", [&] { publish("3.1.4", pkg, "files", std::nullopt, "other-platform"); },
         "Already up to date", false},
        {"no package", [&] { publish("9.0.0", pkg, "files", std::nullopt, "other-platform"); },
         "No package for this platform", false},
        {"no staging path", [&] { publish("9.0.0", pkg); backend->staging_zip_path = []() -> Result<fs::path> {
             return Error("no install root"); }; },
         "no install root", false},
        {"bad signature", [&] { publish("9.0.0", pkg, "files", sign("something else")); },
         "Download/verify failed: signature verification failed", true},
        {"package missing", [&] { publish("9.0.0", pkg); server.put_file(manifest_name() + ".zip", ""); },
         "Download/verify failed: sha256 mismatch: expected ", true},
        {"task failure", [&] { publish("9.0.0", pkg); backend->download = [](const ota::Artifact&, const fs::path&,
                                                                        const ota::ProgressSink& p) -> Status {
             p(0.25);
             p(0.5);
             // Thrown on a pool thread, it must arrive as an ordinary ERROR item and not escape
             // from next().
             throw std::runtime_error("boom");
         }; },
         "Internal error: download task failed: boom", true},
        {"updater missing", [&] { publish("9.0.0", pkg); backend->spawn_updater = [](const fs::path&,
                                                                                 const std::optional<std::string>&) {
             // The message sent to the client uses the outermost context, so the inner text about
             // the path is not expected in it.
             return Status(Error("updater not found at /x/tessard-updater").context("ignored outer"));
         }; },
         "Apply failed: ignored outer", true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // arrange works on the shared backend, so each case puts back this copy before the next
        // one begins.
        auto saved = *backend;
        c.arrange();
        auto s = c.start_stream ? start_stream() : download_stream();
        auto items = drain(*s);
        ASSERT_GE(items.size(), 2u);
        EXPECT_EQ(items.front(), kChecking);
        const Seen& last = items.back();
        EXPECT_EQ(last.stage, Stage::ERROR);
        EXPECT_EQ(last.progress, 0.0);
        // Only the start is compared, since the rest may hold details such as a hash; the full
        // text is printed on failure.
        EXPECT_EQ(last.message.substr(0, c.message_start.size()), c.message_start) << last.message;
        for (std::size_t i = 0; i + 1 < items.size(); ++i) EXPECT_NE(items[i].stage, Stage::ERROR);
        if (c.after_download) {
            EXPECT_EQ(items[1], kDownloading0);
        } else {
            // A failure before the download gives CHECKING and ERROR and nothing else.
            EXPECT_EQ(items.size(), 2u);
        }
        if (std::string(c.label) == "task failure") {
            // Every fraction sent before the failure is delivered first.
            ASSERT_EQ(items.size(), 5u);
            EXPECT_EQ(items[2].progress, 0.25);
            EXPECT_EQ(items[3].progress, 0.5);
        }
        if (c.start_stream) {
            // The package had passed its check, so the failure belongs to the hand-off alone.
            EXPECT_EQ(items[items.size() - 2], kVerifying);
        }
        // The counter is not reset between cases, so this also covers the cases already run.
        EXPECT_EQ(exits.load(), 0);
        EXPECT_FALSE(staged_path());
        if (std::string(c.label) == "package past its bound") {
            // With an error code, a staging folder that was never created gives an empty loop
            // instead of an exception.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir / ".quendral-update", ec))
                ADD_FAILURE() << "left in the staging folder: " << e.path();
        }
        *backend = saved;
    }
}

TEST_F(UpdateOpsTest, DownloadClearsAnEarlierPackageAtItsStart) {
    if (auto cell = staged->lock()) *cell = StagedPackage(dir / "earlier.zip", "abc");
    // The signature belongs to other bytes, so this run fails after its download and has nothing
    // of its own to stage.
    publish("9.0.0", payload(1000), "files", sign("tampered"));
    auto s = download_stream();
    EXPECT_EQ(seen(next(*s)), kChecking);
    EXPECT_FALSE(staged_path()); // gone as soon as the stream began
    drain(*s);
    EXPECT_FALSE(staged_path()); // and the failed run staged nothing
    EXPECT_FALSE(staged_sha());
}

TEST_F(UpdateOpsTest, PoisonedCellIsNeverReported) {
    publish("9.0.0", payload(1000));
    // The stream uses the cell only where lock() gave it one, so a cell it cannot have is passed
    // over and does not become an ERROR item.
    staged->poison_for_test();
    auto items = drain(*download_stream());
    EXPECT_EQ(items.back(), kReady);
}

TEST_F(UpdateOpsTest, DroppedStreamLeavesTheDownloadRunning) {
    const std::string pkg = payload(2 << 20);
    publish("9.0.0", pkg, "nolength");
    std::promise<void> done;
    // Copied before the replacement below; a wrapper reading backend->download at call time would
    // call itself.
    auto real_download = backend->download;
    backend->download = [&, real_download](const ota::Artifact& a, const fs::path& d, const ota::ProgressSink& p) {
        Status s = real_download(a, d, p);
        // Set only after the real download has returned, so the file is complete when the test
        // thread wakes.
        done.set_value();
        return s;
    };
    {
        auto s = download_stream();
        EXPECT_EQ(seen(next(*s)), kChecking);
        EXPECT_EQ(seen(next(*s)), kDownloading0);
    } // the client went away
    // Nobody asks for items any more, so this wait ends only if the download runs on without its
    // stream.
    done.get_future().wait();
    EXPECT_EQ(ota::testing::NetTestServer::get().files_dir().empty(), false);
    EXPECT_EQ(fs::file_size(dir / ".quendral-update" / "download.zip"), pkg.size());
    // The cell is written by the request after VERIFYING, which was never made, so a complete file
    // on disk does not count as staged.
    EXPECT_FALSE(staged_path());
}

// ApplyUpdate -----------------------------------------------------------------------------

TEST_F(UpdateOpsTest, ApplyAnswers) {
    const fs::path pkg = dir / "download.zip";
    // Called directly on the test thread: this part needs neither the io context nor the pool.
    auto apply = [&] { return apply_staged_update(*staged, *backend); };

    auto r = apply();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "no update staged \u2014 run DownloadUpdate first");

    if (auto cell = staged->lock()) *cell = pkg; // staged, then deleted
    r = apply();
    EXPECT_EQ(r.error(), "staged update no longer on disk \u2014 download again");
    // The failed attempt above already took the package out, so the answer changes from "no longer
    // on disk" to "no update staged".
    r = apply();
    EXPECT_EQ(r.error(), "no update staged \u2014 run DownloadUpdate first");

    std::ofstream(pkg) << "zip";
    if (auto cell = staged->lock()) *cell = StagedPackage(pkg, "feed");
    backend->spawn_updater = [](const fs::path&, const std::optional<std::string>&) {
        // The exact comparison below shows that only the outer context reaches the reply and
        // "inner" does not.
        return Status(Error("inner").context("extract update zip"));
    };
    r = apply();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "apply failed: extract update zip");
    EXPECT_FALSE(staged_path()); // taken out whatever happened afterwards

    // Records the hash given to the updater, to show that it is the one kept in the cell.
    std::optional<std::string> handed;
    backend->spawn_updater = [&](const fs::path& p, const std::optional<std::string>& sha) {
        EXPECT_EQ(p, pkg);
        handed = sha;
        return Status();
    };
    if (auto cell = staged->lock()) *cell = StagedPackage(pkg, "feed");
    r = apply();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.error(), "");
    EXPECT_EQ(handed, "feed");
    // Success empties the cell too, so a repeated call cannot hand the same package over twice.
    EXPECT_EQ(apply().error(), "no update staged \u2014 run DownloadUpdate first");

    staged->poison_for_test();
    EXPECT_EQ(apply().error(), "no update staged \u2014 run DownloadUpdate first");
}

// Two DownloadUpdate calls at once (a second click) download into the same package path: both
// verify their own file and reach READY; the package left staged is a whole verified one.
TEST_F(UpdateOpsTest, TwoDownloadsAtOnceBothReachReady) {
    const std::string pkg = payload(6 << 20);
    const std::string sha = publish("9.0.0", pkg);
    auto first = download_stream();
    auto second = download_stream();
    // The streams are advanced in turn to their first DOWNLOADING item, so neither has gone past
    // its download step when the draining starts.
    EXPECT_EQ(seen(next(*first)), kChecking);
    EXPECT_EQ(seen(next(*second)), kChecking);
    EXPECT_EQ(seen(next(*first)), kDownloading0);
    EXPECT_EQ(seen(next(*second)), kDownloading0);
    std::vector<Seen> a, b;
    // next() blocks its caller, so the second stream needs its own thread for both to be drained
    // together.
    std::thread other([&] { b = drain(*second); });
    a = drain(*first);
    other.join();
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(a.back(), kReady);
    EXPECT_EQ(b.back(), kReady);
    const fs::path package = dir / ".quendral-update" / "download.zip";
    EXPECT_EQ(staged_path(), package);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 6 MiB of bytes.
    EXPECT_TRUE(ota::testing::read_bytes(package) == pkg);
    EXPECT_EQ(staged_sha(), sha);
}

// A verified package is staged; a later StartUpdate gets other bytes from the server, fails its
// check and leaves them at the same package path. ApplyUpdate then unpacks nothing: the file it
// hashes is the file it would unpack. A package verified again is unpacked from that very file.
TEST_F(UpdateOpsTest, OtherBytesLeftAtThePackagePathAreNeverUnpacked) {
    const fs::path app = dir / "app";
    fs::create_directories(app);
    std::ofstream(dir / ota::kUpdaterProgram) << "not a program"; // found, but cannot be started
    // Uses the real hand-off code instead of the recorder, since the check of the hash before
    // unpacking is what is being tested.
    backend->spawn_updater = [&](const fs::path& package, const std::optional<std::string>& sha) {
        return ota::spawn_updater_from(app / "tessardd", package, sha, {0, 0});
    };
    const fs::path package = dir / ".quendral-update" / "download.zip";
    // Exists only once a package has been unpacked, and its content tells which of the two
    // archives it came from.
    const fs::path marker = dir / ".quendral-update" / "app-new" / "marker";
    const std::string verified = ota::testing::build_zip({ota::testing::file_entry("marker", "verified", 8)});
    const std::string other = ota::testing::build_zip({ota::testing::file_entry("marker", "never verified", 8)});

    publish("9.0.0", verified);
    EXPECT_EQ(drain(*download_stream()).back(), kReady);
    publish("9.0.0", other, "files", sign("what the maker signed"));
    // StartUpdate does not use the cell, so the first package stays staged with its own hash while
    // the file under its path now holds other bytes.
    EXPECT_EQ(drain(*start_stream()).back().message, "Download/verify failed: signature verification failed");
    EXPECT_TRUE(ota::testing::read_bytes(package) == other);

    auto r = apply_staged_update(*staged, *backend);
    EXPECT_FALSE(r.ok());
    // rfind from position 0 tests for a prefix. The expected hash is the one staged with the
    // verified package, not one taken from the later manifest.
    EXPECT_EQ(r.error().rfind("apply failed: sha256 mismatch: expected " + sha256_hex(verified), 0), 0u) << r.error();
    EXPECT_FALSE(fs::exists(marker));

    // The refused attempt emptied the cell, so the package has to be downloaded and staged again.
    publish("9.0.0", verified);
    EXPECT_EQ(drain(*download_stream()).back(), kReady);
    r = apply_staged_update(*staged, *backend);
    // This time the hash matches and unpacking is done; the failure comes from starting the
    // updater, which is not a program.
    EXPECT_EQ(r.error(), "apply failed: spawn updater");
    EXPECT_EQ(ota::testing::read_bytes(marker), "verified");
}

TEST_F(UpdateOpsTest, ProgressItemFillsBothItemKinds) {
    auto u = progress_item(Stage::DOWNLOADING, 0.5, "Downloading\u2026");
    EXPECT_EQ(u.stage(), Stage::DOWNLOADING);
    EXPECT_EQ(u.progress(), 0.5);
    // The firmware kind takes its stage as a plain number, and the template argument alone selects
    // the message type.
    auto f = progress_item<pb::FirmwareProgress>(4, 0.0, "e");
    EXPECT_EQ(static_cast<int>(f.stage()), 4);
    EXPECT_EQ(f.message(), "e");
}

} // namespace
} // namespace tessard::service
