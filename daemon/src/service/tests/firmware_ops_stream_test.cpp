// The firmware update stream end to end in-process: manifest and image served on loopback, the
// simulated HID device and its simulated bootloader, the real download, container, flasher and
// device-return code.
#include "base/tests/manual_clock.h"
#include "daemon/sim/sim_dfu_bus.h"
#include "daemon/src/device/codec.h"
#include "daemon/src/ota/locations.h"
#include "daemon/src/ota/manifest_fetch.h"
#include "daemon/src/ota/signature.h"
#include "daemon/src/ota/tests/net_test_support.h"
#include "daemon/src/ota/version.h"
#include "daemon/src/service/firmware_ops.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

// Streams the tests drop leave their download threads running to their end, possibly past the
// last test; without this OpenSSL's exit-time clean-up could free its tables under them.
static const int kOpensslNoAtexit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

namespace tessard::service {
namespace {

namespace fs = std::filesystem;
namespace pb = tessard::v1;
using ota::testing::NetTestServer;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Virtual time that also passes a little for real, so the flasher's 15 s wait for the bootloader
// gives the test's stand-in supervisor some 12 ms per scan (0.6 s in all) to react.
std::shared_ptr<tessard::testing::ManualClock> scaled_clock() {
    auto clock = std::make_shared<tessard::testing::ManualClock>();
    // A virtual sleep of 300 ms costs 300 / 25 = 12 ms of real time, so 15 virtual seconds pass in
    // 0.6 real ones.
    clock->on_sleep = [](Clock::duration d) { std::this_thread::sleep_for(d / 25); };
    return clock;
}

// Aborts when no model fits, because it returns a reference and the fixture binds it in a member
// initialiser, before any assertion could stop the test. Callers can therefore dereference
// model.dfu unchecked.
const device::DeviceModel& dfu_model() {
    for (const auto& m : device::device_models())
        if (m.dfu && m.dfu->sentinel) return m;
    std::abort();
}

// Makes a new random key pair for each object. The fixture installs the public half of its own
// signer as the release key, so a signature from a second Signer is well formed but must be
// refused.
struct Signer {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    Signer() {
        // sodium_init() returns 1 when the library is already set up, so only a negative result is
        // a failure and later Signers construct normally.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
    }
    ota::PublicKey public_key() const {
        ota::PublicKey k;
        std::copy(std::begin(pk), std::end(pk), k.begin());
        return k;
    }
    std::string sign(const std::string& data) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        // The macro counts the closing NUL: a 64-byte signature gives 88 base64 characters and a
        // buffer of 89. That is why the array can be returned as a C string.
        char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
        return b64;
    }
};

// Gives 64 lower-case hex digits, the form in which the test manifests carry a digest.
std::string sha256_hex(const std::string& data) {
    unsigned char h[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return ota::hex_lower(std::span<const unsigned char>(h, sizeof h));
}

// seal() encrypts with this key and backend() hands the same one to the image preparation. Both
// sides must use it, or the encrypted test cannot decrypt.
const ota::FirmwareKey kTestKey = [] {
    ota::FirmwareKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(0x40 + i);
    return k;
}();

// Builds an encrypted image: 6 leading bytes, a 24-byte nonce at offset 6, then the ciphertext
// with its 16-byte tag. All 30 header bytes are passed as additional data, so changing one of them
// makes decryption fail. A plain image of 1100 bytes becomes 30 + 1100 + 16 = 1146.
std::string seal(const std::string& plain) {
    std::string out = "QNFW";
    out += char(1);
    out += char(0);
    for (int i = 0; i < 24; ++i) out += char(i);
    std::string ct(plain.size() + 16, '\0');
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(ct.data()), &clen,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               reinterpret_cast<const unsigned char*>(out.data()), 30, nullptr,
                                               reinterpret_cast<const unsigned char*>(out.data() + 6), kTestKey.data());
    return out + ct;
}

// Byte i is i * 13 + 5 cut to 8 bits: 5, 18, 31 and so on, with byte 20 wrapping from 265 to 9.
// The same length always gives the same bytes, so tests rebuild the expected image instead of
// keeping it.
std::string image_text(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = char(i * 13 + 5);
    return s;
}

// Runs the real update steps against simulated hardware. The pump thread plays the supervisor: it
// takes commands from the channel and writes the HID report that sends the device into its
// bootloader. The worker thread runs the io_context on which the tests await the stream, and the
// pool is the executor handed to the stream. The test thread itself only blocks on results.
class FirmwareStreamTest : public ::testing::Test {
protected:
    // Runs once per suite, and again for FirmwareVersionRule, which inherits it. The proxy
    // variables are cleared so that the loopback requests go straight to the test server.
    static void SetUpTestSuite() {
        ota::testing::clear_proxy_env();
        char tmpl[] = "/tmp/fw-stream-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        cache_home_ = new fs::path(tmpl);
        // Moves the cache into the temporary folder. SetUp() deletes the whole firmware cache
        // folder before each test, so this has to be in place first to keep the user's own cache
        // out of it.
        setenv("XDG_CACHE_HOME", tmpl, 1);
        NetTestServer::get();
    }
    static void TearDownTestSuite() {
        // The error_code overload keeps a failed removal from throwing out of the suite's
        // tear-down.
        std::error_code ec;
        fs::remove_all(*cache_home_, ec);
        delete cache_home_;
        cache_home_ = nullptr;
    }

    void SetUp() override {
        // Several tests check which files are or are not left in the cache, so each one starts
        // without any.
        fs::remove_all(ota::firmware_cache_dir());
        hid_id = hid.attach(model);
        hid.device(hid_id)->set_release_number(0x0104);
        boot = std::make_shared<sim::SimDfuDevice>(sim::SimDfuDevice::options_for(model));
        // The simulated bootloader then asks for no pause between status polls.
        boot->set_poll_timeout(0);
        // The default scene is an update from 0104 to 0105: the device starts on the release set
        // above, returns with this one, and the manifest published below lists the same version.
        // Tests that want another ending change this value.
        boot->set_return_release(0x0105);
        usb->link_hid(hid, hid_id, boot);
        // The pump writes through this handle, so it has to be open before that thread starts.
        auto handle = hid.open(hid.control_path(hid_id));
        ASSERT_TRUE(handle.ok());
        hid_handle = std::move(*handle);

        // The 2 ms receive time-out lets the loop notice stop_pump soon. Alternative 0 is a
        // received command; any other result means there was none this time.
        pump = std::thread([this] {
            while (!stop_pump) {
                auto got = commands_rx->recv_for(2ms);
                if (got.index() != 0) continue;
                const auto& cmd = std::get<0>(got);
                std::lock_guard lock(seen_mutex);
                // Recorded before the supervisor_obeys test, so a command that is ignored still
                // shows up in commands_seen().
                seen.push_back(cmd.model_id());
                if (cmd.holds<device::DeviceCommand::EnterUpdateMode>() && supervisor_obeys)
                    (void)hid_handle->write(device::enter_update_mode_report());
            }
        });
        worker = std::thread([this] { io.run(); });
        publish(image_text(2500), "0105");
    }

    void TearDown() override {
        // The pump is joined first, then the io_context is released, stopped and its worker
        // joined, and the pool last. All of this happens while the fixture's members still exist,
        // because the threads and the steps on the pool use them.
        stop_pump = true;
        pump.join();
        guard.reset();
        io.stop();
        worker.join();
        pool.join();
    }

    // Serves `image` under a fresh name and a manifest listing it for the model.
    void publish(const std::string& image, std::string version, bool encrypted = false,
                 std::optional<std::string> sha = std::nullopt, std::optional<std::string> signature = std::nullopt) {
        // Static because the server is shared between tests: a counter that restarted with each
        // fixture would reuse names from earlier tests.
        static int n = 0;
        const std::string name = "fw-image-" + std::to_string(++n) + ".bin";
        server().put_file(name, image);
        // The default digest and signature cover the bytes as served. For an encrypted image that
        // is the sealed form, not the plain one.
        nlohmann_free_manifest(version, server().http_url("/files/" + name), sha.value_or(sha256_hex(image)),
                               signature.value_or(signer.sign(image)), encrypted);
    }
    // Joins the JSON by hand without escaping, so the arguments must not contain quotes or
    // backslashes. Called directly when a URL has no image behind it that could be hashed and
    // signed. The last call wins, which is how a test replaces the manifest that SetUp()
    // published.
    void nlohmann_free_manifest(const std::string& version, const std::string& url, const std::string& sha,
                                const std::string& sig, bool encrypted) {
        static int n = 0;
        const std::string name = "fw-manifest-" + std::to_string(++n) + ".json";
        server().put_file(name, "{\"firmware\": {\"" + model.id + "\": {\"version\": \"" + version + "\", \"url\": \"" +
                                    url + "\", \"sha256\": \"" + sha + "\", \"signature\": \"" + sig +
                                    "\", \"encrypted\": " + (encrypted ? "true" : "false") + "}}}");
        manifest_url = server().http_url("/files/" + name);
    }
    static NetTestServer& server() { return NetTestServer::get(); }

    // Takes the real steps from with_usb() and replaces the clock, the manifest address, the
    // decryption key and the log. The tweak runs last so that it can wrap or replace any step,
    // including those set here.
    std::shared_ptr<const FirmwareBackend> backend() {
        FirmwareBackend b = FirmwareBackend::with_usb(usb);
        b.clock = clock;
        // The closure keeps its own copy, so a running fetch does not touch the fixture and a
        // later publish() affects only backends built after it.
        std::string url = manifest_url;
        b.fetch_manifest = [url] { return ota::fetch_firmware_manifest_from(url); };
        b.prepare_image = [](std::span<const std::uint8_t> bytes, bool encrypted) {
            return ota::prepare_firmware_image_with_keys(bytes, encrypted, ota::FirmwareKeys{kTestKey, std::nullopt});
        };
        b.log = [this](std::string_view line) {
            std::lock_guard lock(seen_mutex);
            log.emplace_back(line);
        };
        if (tweak) tweak(b);
        return std::make_shared<const FirmwareBackend>(std::move(b));
    }

    // The default current version matches the release number given to the HID device in SetUp().
    // The flashing cell is shared with the stream, so flashing_value() shows what the stream left
    // in it.
    FirmwareUpdateJob job(std::uint16_t current = 0x0104, bool in_bootloader = false) {
        return FirmwareUpdateJob{model.id,      *model.dfu, model.vendor_id, model.product_id, current,
                                 in_bootloader, commands_tx, flashing};
    }

    // Asks for items until the end, or until `stop` says so after an item (then drops the stream).
    std::vector<pb::FirmwareProgress> run(FirmwareUpdateJob j,
                                          std::function<bool(const pb::FirmwareProgress&)> stop = {}) {
        auto stream = firmware_update_stream(std::move(j), backend(), pool.get_executor());
        // The coroutine only borrows the stream. This works because fut.get() below waits for the
        // coroutine to finish before the stream is reset.
        auto* s = stream.get();
        auto fut = asio::co_spawn(
            io,
            [s, stop]() -> asio::awaitable<std::vector<pb::FirmwareProgress>> {
                std::vector<pb::FirmwareProgress> out;
                for (;;) {
                    auto next = co_await s->next();
                    auto* item = std::get_if<pb::FirmwareProgress>(&next);
                    // Whatever is not a progress message ends the loop and is not added, so the
                    // size of the result counts messages only.
                    if (!item) break;
                    out.push_back(*item);
                    if (stop && stop(*item)) break;
                }
                co_return out;
            },
            asio::use_future);
        // Blocks the test thread until the coroutine on the worker is done, and rethrows an
        // exception that escaped it.
        auto items = fut.get();
        // After an early stop this is the drop that the "Dropped" tests are about: no further item
        // has been asked for by then.
        stream.reset();
        return items;
    }

    std::vector<std::string> commands_seen() {
        std::lock_guard lock(seen_mutex);
        return seen;
    }
    std::vector<std::string> log_lines() {
        std::lock_guard lock(seen_mutex);
        return log;
    }
    std::optional<std::string> flashing_value() {
        auto cell = flashing->lock();
        return *cell;
    }

    static inline fs::path* cache_home_ = nullptr;

    const device::DeviceModel& model = dfu_model();
    // Declared before usb, which is built on this same clock, so the bus and the backend share one
    // virtual time.
    std::shared_ptr<tessard::testing::ManualClock> clock = scaled_clock();
    tessard::testing::ManualClock hid_clock;
    sim::SimHidBus hid{hid_clock};
    sim::DeviceId hid_id = 0;
    std::unique_ptr<device::HidHandle> hid_handle;
    std::shared_ptr<sim::SimUsbBus> usb = std::make_shared<sim::SimUsbBus>(*clock);
    std::shared_ptr<sim::SimDfuDevice> boot;
    Signer signer;
    // Installs the public half of signer as the release key for the life of the fixture. It must
    // be declared after signer.
    ota::ScopedReleaseKey key{signer.public_key()};
    std::string manifest_url;
    std::function<void(FirmwareBackend&)> tweak; // changes the real steps of one test

    std::pair<device::CommandSender, device::CommandReceiver> channel = make_channel<device::DeviceCommand>();
    device::CommandSender commands_tx = channel.first;
    // Optional so that a test can destroy the receiving end and leave the sender without a
    // partner.
    std::optional<device::CommandReceiver> commands_rx{std::move(channel.second)};
    std::shared_ptr<FlashingModel> flashing = std::make_shared<FlashingModel>();
    std::mutex seen_mutex;
    std::vector<std::string> seen, log;
    std::atomic<bool> stop_pump{false};
    std::atomic<bool> supervisor_obeys{true};
    std::thread pump;

    asio::io_context io;
    // Keeps io.run() from returning while no coroutine is pending, as happens between two calls of
    // run(). TearDown() releases it.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread worker;
    asio::thread_pool pool{2};
};

using S = pb::FirmwareProgress;

std::string last_message(const std::vector<pb::FirmwareProgress>& items) {
    return items.empty() ? std::string("<no items>") : items.back().message();
}

// States the rule for failures: an error is the last message, the only one of its stage, and
// resets progress to 0.
void expect_single_error_at_end(const std::vector<pb::FirmwareProgress>& items) {
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().stage(), S::ERROR);
    EXPECT_EQ(items.back().progress(), 0.0);
    for (std::size_t i = 0; i + 1 < items.size(); ++i) EXPECT_NE(items[i].stage(), S::ERROR);
}

TEST_F(FirmwareStreamTest, SuccessRunsEveryPhaseInOrderAndClearsTheCache) {
    // Older images of other models and a folder wait in the cache.
    const fs::path dir = ota::firmware_cache_dir();
    fs::create_directories(dir / "keep-me");
    std::ofstream(dir / "handbrake-0100.bin") << "old";

    auto items = run(job());
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.back().stage(), S::SUCCESS) << last_message(items);
    EXPECT_EQ(items.back().message(), "Updated to 0105");
    EXPECT_EQ(items.back().progress(), 1.0);

    // CHECKING, DOWNLOADING 0.0, fractions, REBOOTING, the flasher's stages, VERIFYING, SUCCESS.
    EXPECT_EQ(items[0].stage(), S::CHECKING);
    EXPECT_EQ(items[0].message(), "Checking for firmware\u2026");
    EXPECT_EQ(items[1].stage(), S::DOWNLOADING);
    EXPECT_EQ(items[1].progress(), 0.0);
    // Neighbours of the same stage collapse into one entry, so the number of fraction items does
    // not matter. A stage that came back later would still appear twice and fail the comparison.
    std::vector<int> stages;
    for (const auto& i : items)
        if (stages.empty() || stages.back() != i.stage()) stages.push_back(i.stage());
    EXPECT_EQ(stages, (std::vector<int>{S::CHECKING, S::DOWNLOADING, S::REBOOTING, S::WAITING, S::ERASING, S::FLASHING,
                                        S::VERIFYING, S::SUCCESS}));
    const std::map<int, std::string> texts = {
        {S::DOWNLOADING, "Downloading firmware\u2026"},
        {S::REBOOTING, "Restarting device in update mode\u2026"},
        {S::WAITING, "Waiting for the device to enter update mode\u2026"},
        {S::ERASING, "Erasing\u2026"},
        {S::FLASHING, "Writing firmware \u2014 do not unplug the device"},
        {S::VERIFYING, "Restarting device\u2026"}};
    for (const auto& i : items) {
        auto t = texts.find(i.stage());
        if (t != texts.end()) {
            EXPECT_EQ(i.message(), t->second);
        }
    }
    // The last three messages are the full FLASHING fraction, VERIFYING and SUCCESS, hence size -
    // 3.
    EXPECT_EQ(items[items.size() - 3].stage(), S::FLASHING);
    EXPECT_EQ(items[items.size() - 3].progress(), 1.0);

    // Exactly one command for the whole update.
    EXPECT_EQ(commands_seen(), std::vector<std::string>{model.id});
    const std::string image = image_text(2500);
    EXPECT_EQ(boot->flash(model.dfu->flash_base, image.size()), Bytes(image.begin(), image.end()));
    EXPECT_EQ(flashing_value(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / (model.id + "-0105.bin")));
    EXPECT_FALSE(fs::exists(dir / "handbrake-0100.bin"));
    EXPECT_TRUE(fs::is_directory(dir / "keep-me"));
    // Two files were removed, this model's own image and handbrake-0100.bin. The folder is neither
    // removed nor counted.
    EXPECT_EQ(log_lines(), std::vector<std::string>{"[firmware] cleared 2 staged image(s)"});
}

// Also covers a version with a 0x prefix, which the messages show as plain 0106. The bootloader
// must return with that release, or the final check would fail. Flash is compared with the plain
// bytes, so the header and tag must not have been written.
TEST_F(FirmwareStreamTest, EncryptedImageIsDecryptedBeforeFlashing) {
    const std::string plain = image_text(1100);
    publish(seal(plain), "0x0106", true);
    boot->set_return_release(0x0106);
    auto items = run(job());
    EXPECT_EQ(last_message(items), "Updated to 0106");
    EXPECT_EQ(boot->flash(model.dfu->flash_base, plain.size()), Bytes(plain.begin(), plain.end()));
}

// The flash itself succeeds and only the version check afterwards fails. Without a confirmed
// update the flashing cell keeps the model, the image stays cached and no clearing is logged.
TEST_F(FirmwareStreamTest, WrongVersionAfterReturnKeepsFlashingModelAndCache) {
    boot->set_return_release(0x0104);
    auto items = run(job());
    expect_single_error_at_end(items);
    EXPECT_EQ(last_message(items), "Device restarted on firmware 0104, expected 0105");
    EXPECT_EQ(items[items.size() - 2].stage(), S::VERIFYING);
    EXPECT_EQ(flashing_value(), model.id);
    EXPECT_TRUE(fs::exists(ota::firmware_cache_dir() / (model.id + "-0105.bin")));
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(FirmwareStreamTest, DeviceNeverComingBackIsItsOwnMessage) {
    // No return release means the device stays away after leaving the bootloader.
    boot->set_return_release(std::nullopt);
    auto items = run(job());
    EXPECT_EQ(last_message(items), "the device did not come back after flashing");
    EXPECT_EQ(flashing_value(), model.id);
}

// A failed check gives two messages, CHECKING and the error. The flashing cell is set only later,
// so it is still empty.
TEST_F(FirmwareStreamTest, ManifestNotFound) {
    manifest_url = server().http_url("/files/no-such-manifest.json");
    auto items = run(job());
    ASSERT_EQ(items.size(), 2u);
    expect_single_error_at_end(items);
    EXPECT_EQ(last_message(items), "Firmware check failed: HTTP status client error (404 Not Found) for url (" +
                                       manifest_url + ")");
    EXPECT_EQ(flashing_value(), std::nullopt);
}

TEST_F(FirmwareStreamTest, ManifestThatIsNoJson) {
    server().put_file("fw-not-json.json", "<html>");
    manifest_url = server().http_url("/files/fw-not-json.json");
    EXPECT_EQ(last_message(run(job())), "Firmware check failed: parse firmware manifest");
}

// The real bounds: a manifest past 4 MiB cannot be read, an image past 16 MiB fails its
// download without leaving a file in the cache; both refused from the length the head announces.
TEST_F(FirmwareStreamTest, AManifestOrImagePastItsBoundIsTheUsualErrorItem) {
    // One byte past the limit is the smallest length that must be refused. The last part of the
    // path is the tag by which wait_ended() later finds this request.
    manifest_url = server().http_url("/announce/" + std::to_string(ota::kMaxManifestBytes + 1) + "/fw-manifest-bound");
    auto items = run(job());
    ASSERT_EQ(items.size(), 2u);
    expect_single_error_at_end(items);
    EXPECT_EQ(last_message(items), "Firmware check failed: parse firmware manifest");
    EXPECT_TRUE(server().wait_ended("fw-manifest-bound"));

    // Bypasses publish() because there is no image to hash or sign. The digest and signature here
    // are fillers: the length is refused before either is compared.
    nlohmann_free_manifest("0105",
                           server().http_url("/announce/" + std::to_string(ota::kMaxFirmwareImageBytes + 1) +
                                             "/fw-image-bound"),
                           std::string(64, '0'), "AA==", false);
    items = run(job());
    expect_single_error_at_end(items);
    EXPECT_EQ(last_message(items), "Download failed: download larger than 16 MiB");
    EXPECT_FALSE(fs::exists(ota::firmware_cache_dir() / (model.id + "-0105.bin")));
    // With an error_code a missing folder gives an empty range instead of an exception, and a
    // missing folder is as good as an empty one here.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ota::firmware_cache_dir(), ec))
        ADD_FAILURE() << "left in the cache: " << e.path();
    EXPECT_TRUE(server().wait_ended("fw-image-bound"));
    EXPECT_TRUE(commands_seen().empty());
    EXPECT_EQ(flashing_value(), std::nullopt);
}

TEST_F(FirmwareStreamTest, DigestMismatch) {
    // Sixty-four zeros have the right length for a digest, so the failure comes from comparing it
    // and not from its form.
    publish(image_text(300), "0105", false, std::string(64, '0'));
    auto items = run(job());
    expect_single_error_at_end(items);
    // rfind() with position 0 tests for a prefix. The text after it is not compared, and is
    // printed if the test fails.
    EXPECT_EQ(last_message(items).rfind("Download failed: sha256 mismatch: expected " + std::string(64, '0'), 0), 0u)
        << last_message(items);
    EXPECT_TRUE(commands_seen().empty());
    EXPECT_EQ(flashing_value(), std::nullopt);
}

TEST_F(FirmwareStreamTest, SignatureFailure) {
    Signer other;
    // The signature covers the right bytes and the digest is correct, so the key is the only thing
    // that differs.
    publish(image_text(300), "0105", false, std::nullopt, other.sign(image_text(300)));
    auto items = run(job());
    expect_single_error_at_end(items);
    EXPECT_EQ(last_message(items), "Download failed: signature verification failed");
    EXPECT_TRUE(fs::exists(ota::firmware_cache_dir() / (model.id + "-0105.bin"))) << "a failure removes nothing";
    EXPECT_TRUE(commands_seen().empty());
}

// Another download of other bytes to the same cache path ends right after this one verified its
// image (a second update of the model, say, against a server that answers it differently): what
// is flashed is the image this stream verified, never the file now at the cache path.
TEST_F(FirmwareStreamTest, FlashesTheImageItVerifiedNotTheFileLaterAtTheCachePath) {
    std::string other = image_text(2500);
    // Changes a single byte, so the other image has the same length and can be told from the
    // verified one only by its content.
    other[7] ^= 0x5A;
    server().put_file("fw-other.bin", other);
    Signer stranger;
    // The digest matches its own bytes and only the signer is wrong. The second download therefore
    // gets far enough to leave its file at the shared path before it is refused.
    const ota::Artifact unverified{server().http_url("/files/fw-other.bin"), sha256_hex(other), stranger.sign(other)};
    std::optional<Status> other_result;
    std::string left_at_path;
    tweak = [&](FirmwareBackend& b) {
        auto real = b.download;
        // The real step is captured by value because it is a local of the tweak, which has
        // returned by the time the stream downloads. The test's own locals can be captured by
        // reference, since run() finishes before they go.
        b.download = [&, real](const ota::Artifact& a, const fs::path& dest, const ota::ProgressSink& p) {
            auto mine = real(a, dest, p);
            other_result = ota::download_verified(unverified, dest, ota::kMaxFirmwareImageBytes);
            // Read at this moment because a successful update clears the cache, so nothing would
            // be left to inspect after run().
            left_at_path = *ota::read_file_no_follow(dest);
            return mine;
        };
    };
    auto items = run(job());
    EXPECT_EQ(last_message(items), "Updated to 0105");
    ASSERT_TRUE(other_result.has_value());
    ASSERT_FALSE(*other_result);
    EXPECT_EQ(other_result->error().message(), "signature verification failed");
    EXPECT_TRUE(left_at_path == other) << "the unverified bytes lay at the cache path";
    const std::string image = image_text(2500);
    EXPECT_EQ(boot->flash(model.dfu->flash_base, image.size()), Bytes(image.begin(), image.end()));
}

TEST_F(FirmwareStreamTest, DeviceNeverEntersBootloader) {
    // The pump still receives the command but writes no report, so no bootloader appears. The
    // flasher's whole time-out passes on the scaled clock.
    supervisor_obeys = false;
    auto items = run(job());
    expect_single_error_at_end(items);
    EXPECT_EQ(last_message(items),
              "Flashing failed: timed out waiting for the device to enter update mode (5479:df01 never appeared)");
    EXPECT_EQ(items[items.size() - 2].stage(), S::WAITING);
    EXPECT_EQ(commands_seen(), std::vector<std::string>{model.id});
    // The cell was set before the restart was requested, and the failure leaves it set.
    EXPECT_EQ(flashing_value(), model.id);
}

TEST_F(FirmwareStreamTest, DroppedAfterRebootingSendsNoCommand) {
    auto items = run(job(), [](const pb::FirmwareProgress& p) { return p.stage() == S::REBOOTING; });
    ASSERT_EQ(items.back().stage(), S::REBOOTING);
    // Leaves ample time for a stray command to reach the pump, which looks every few milliseconds.
    // The command belongs to the step after REBOOTING, and that step never runs because no further
    // item is requested.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(commands_seen().empty());
    EXPECT_FALSE(boot->attached());
    EXPECT_EQ(flashing_value(), model.id) << "set before REBOOTING, left set by the drop";
    EXPECT_TRUE(fs::exists(ota::firmware_cache_dir() / (model.id + "-0105.bin")));
}

TEST_F(FirmwareStreamTest, DroppedDuringFlashingLetsTheFlashFinish) {
    auto items = run(job(), [](const pb::FirmwareProgress& p) { return p.stage() == S::ERASING; });
    ASSERT_EQ(items.back().stage(), S::ERASING);
    // The flash carries on without the stream, so the test has to poll for its end: at most 400
    // times 5 ms, or 2 s.
    for (int i = 0; i < 400 && boot->leaves() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(boot->leaves(), 1u) << "the flash ran to its end";
    const std::string image = image_text(2500);
    EXPECT_EQ(boot->flash(model.dfu->flash_base, image.size()), Bytes(image.begin(), image.end()));
    // Finishing the flash is all that happens after the drop. Verifying, emptying the cell and
    // clearing the cache belong to the stream and do not take place.
    EXPECT_EQ(flashing_value(), model.id);
    EXPECT_TRUE(log_lines().empty()) << "no cache clearing";
    EXPECT_TRUE(fs::exists(ota::firmware_cache_dir() / (model.id + "-0105.bin")));
}

TEST_F(FirmwareStreamTest, CancelledWhileWaitingOnTheFlashStopsAtOnce) {
    boot->hang_busy(true); // the erase never finishes: the flash sits in a 20 s state wait
    // Does not use run(), because the test has to cancel one particular next() while it is
    // waiting. Each item is therefore awaited by a coroutine of its own.
    auto stream = firmware_update_stream(job(), backend(), pool.get_executor());
    auto* s = stream.get();
    for (;;) {
        auto fut = asio::co_spawn(io, s->next(), asio::use_future);
        auto next = fut.get();
        auto* item = std::get_if<pb::FirmwareProgress>(&next);
        ASSERT_NE(item, nullptr);
        if (item->stage() == S::ERASING) break;
    }
    // The next item waits on the flash; the call is then abandoned.
    asio::cancellation_signal signal;
    // Receives true if next() ended with an exception, which is how the cancellation is seen here,
    // and false if it delivered an item.
    std::promise<bool> aborted;
    asio::co_spawn(io, s->next(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, rpc::StreamItem<pb::FirmwareProgress>) {
                       aborted.set_value(e != nullptr);
                   }));
    // Gives the coroutine time to reach its wait on the flash before it is cancelled.
    std::this_thread::sleep_for(30ms);
    // A cancellation signal is not thread-safe, so it is emitted on the io_context that runs the
    // coroutine and not on the test thread.
    asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    auto done = aborted.get_future();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "the stream stops where it waits";
    EXPECT_TRUE(done.get());
    EXPECT_EQ(boot->leaves(), 0u) << "stopped before the flash ended";
    stream.reset();
    // The flash goes on to its own end (here its time-out); nothing else follows.
    EXPECT_EQ(usb->open_handles(), 1u) << "the flash still holds the bootloader";
    // A 20 s wait on the scaled clock takes about 20 / 25 = 0.8 s of real time. The loop allows
    // 600 times 5 ms, or 3 s.
    for (int i = 0; i < 600 && usb->open_handles() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(usb->open_handles(), 0u) << "the flash ended";
    // A short pause in which any wrongly continued step would show in the cell, the log or the
    // commands checked below.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(flashing_value(), model.id);
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(commands_seen(), std::vector<std::string>{model.id});
}

TEST_F(FirmwareStreamTest, AlreadyInBootloaderSendsNoCommand) {
    // Puts the bootloader on the bus up front. The job then carries version 0 and the
    // in_bootloader flag, so the stream still reports REBOOTING but with another text and without
    // a command.
    boot->attach();
    auto items = run(job(0, true));
    EXPECT_EQ(last_message(items), "Updated to 0105");
    bool saw = false;
    for (const auto& i : items)
        if (i.stage() == S::REBOOTING) {
            EXPECT_EQ(i.message(), "Device is already in update mode\u2026");
            saw = true;
        }
    EXPECT_TRUE(saw);
    EXPECT_TRUE(commands_seen().empty());
}

TEST_F(FirmwareStreamTest, SupervisorGone) {
    stop_pump = true;
    // The pump reads from commands_rx, so it has to be finished before the receiver is destroyed.
    // The empty thread started afterwards gives TearDown() something to join.
    pump.join();
    commands_rx.reset();
    pump = std::thread([] {});
    auto items = run(job());
    expect_single_error_at_end(items);
    EXPECT_EQ(items[items.size() - 2].stage(), S::REBOOTING);
    EXPECT_EQ(last_message(items), "Device subsystem is not running");
    // The cell is set before the command is sent, so a failed send leaves the model in it.
    EXPECT_EQ(flashing_value(), model.id);
}

// The checks before any download, by manifest version and current version.
struct VersionCase {
    std::string published;
    std::uint16_t current;
    std::string outcome; // "run" or the ERROR text
};

class FirmwareVersionRule : public FirmwareStreamTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(FirmwareVersionRule, DecidesBeforeDownloading) {
    const auto& c = GetParam();
    publish(image_text(10), c.published);
    // Stopping at DOWNLOADING is enough to show that the version rule let the update through,
    // without flashing anything.
    auto items = run(job(c.current), [](const pb::FirmwareProgress& p) { return p.stage() == S::DOWNLOADING; });
    if (c.outcome == "run") {
        EXPECT_EQ(items.back().stage(), S::DOWNLOADING);
        // The dropped stream's download goes on to its end; let it finish before the next test
        // clears the cache folder under it.
        const auto dir = ota::firmware_cache_dir();
        // Looks for the stored .bin file for up to 5 s. A folder that does not exist yet just
        // counts as nothing stored.
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            bool stored = false;
            for (const auto& e : fs::directory_iterator(dir, ec)) stored = stored || e.path().extension() == ".bin";
            if (stored) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The file can appear slightly before the download step has returned, so a little more
        // time is allowed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(last_message(items), c.outcome);
    }
}

// Version 0 counts as unknown: "0000" runs against it although the numbers are equal. Otherwise
// only a higher version runs, so 0x0200 is not taken back to "0100". A 0x prefix and surrounding
// spaces are accepted, while "zz" is refused and quoted in the message.
INSTANTIATE_TEST_SUITE_P(
    Stream, FirmwareVersionRule,
    ::testing::Values(VersionCase{"0000", 0, "run"}, VersionCase{"0105", 0x0105, "Device is already up to date"},
                      VersionCase{"0x0106", 0x0105, "run"}, VersionCase{"0100", 0x0200, "Device is already up to date"},
                      VersionCase{"zz", 0x0105, "Manifest has a malformed firmware version 'zz'"},
                      VersionCase{" 0106 ", 0x0105, "run"}),
    // Case numbers as names: the default prints the case's bytes, pointers included.
    [](const auto& info) { return std::to_string(info.index); });

// An empty JSON object is a valid manifest with no releases, so this is not a parse failure.
TEST_F(FirmwareStreamTest, NoReleaseForTheModel) {
    server().put_file("fw-empty.json", "{}");
    manifest_url = server().http_url("/files/fw-empty.json");
    EXPECT_EQ(last_message(run(job())), "No firmware published for this device");
}

// Digest and signature match the plain bytes, so the download succeeds and the image preparation
// is what fails. That explains the missing "Download failed" prefix. It also happens before the
// flashing cell is set.
TEST_F(FirmwareStreamTest, PlainImageWhereManifestPromisesEncryption) {
    publish(image_text(64), "0105", true);
    auto items = run(job());
    expect_single_error_at_end(items);
    EXPECT_EQ(last_message(items), "the manifest says this firmware is encrypted, but it is not");
    EXPECT_EQ(flashing_value(), std::nullopt);
}

// Only regular files directly in the folder are removed and counted, here a.bin and b.bin.enc. The
// subfolder keeps its content, and the link is neither followed nor deleted.
TEST(FirmwareCache, ClearRemovesFilesOnly) {
    char tmpl[] = "/tmp/fw-cache-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path dir = tmpl;
    std::ofstream(dir / "a.bin") << "a";
    std::ofstream(dir / "b.bin.enc") << "b";
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "sub" / "inner.bin") << "c";
    std::ofstream(dir / "../fw-cache-outside") << "d";
    fs::create_symlink(dir / "../fw-cache-outside", dir / "link.bin");
    EXPECT_EQ(clear_firmware_cache_in(dir), 2u);
    EXPECT_TRUE(fs::exists(dir / "sub" / "inner.bin"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
    EXPECT_TRUE(fs::exists(dir / "../fw-cache-outside"));
    // A folder that does not exist gives a count of 0 and no exception.
    EXPECT_EQ(clear_firmware_cache_in(dir / "missing"), 0u);
    // This file lies beside the test folder, so remove_all() on the folder would not reach it.
    fs::remove(dir / "../fw-cache-outside");
    fs::remove_all(dir);
}

} // namespace
} // namespace tessard::service
