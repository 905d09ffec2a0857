// Saves cut off by SIGKILL, as a crash or a power cut would: a child process saves in a loop and
// reports each acknowledged save; the test kills it at a random moment, a few hundred times over
// one folder. Every profile must stay whole and hold its newest acknowledged value or a later one,
// and the temporary files the killed saves leave go with the next save and the next start.
#include "daemon/src/device/profile_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tessard::device {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 300;
constexpr int kProfiles = 3;
constexpr const char* kModel = "wheel_hub_q3";

std::string profile_name(std::uint32_t value) { return "p" + std::to_string(value % kProfiles); }

// The value a save stores, where the file keeps it unchanged.
DeviceConfig config_of(std::uint32_t value) { return WheelHubConfig{value, true, 5}; }

// The child: saves value first, first + 1, ... (each into profile p<value % kProfiles>) until it
// is killed, writing each value to `acks` once its save has succeeded.
[[noreturn]] void save_loop(const fs::path& root, std::uint32_t first, int acks) {
    const ProfileStore store(root);
    for (std::uint32_t value = first;; ++value) {
        if (!store.save(kModel, profile_name(value), config_of(value)).ok()) ::_exit(2);
        if (::write(acks, &value, sizeof value) != sizeof value) ::_exit(3);
    }
}

// Reads one acknowledgement; false at the end of the pipe (the child is gone).
bool read_ack(int fd, std::uint32_t& value) {
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&value);
    while (got < sizeof value) {
        const ssize_t n = ::read(fd, bytes + got, sizeof value - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool is_temporary(const std::string& name) { return name.starts_with(".profile-") && name.ends_with(".tmp"); }

class SaveKills : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "profile_kill_test.XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::vector<std::string> temporaries() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root_ / kModel, ec))
            if (is_temporary(e.path().filename().string())) out.push_back(e.path().filename().string());
        return out;
    }

    fs::path root_;
};

TEST_F(SaveKills, EveryProfileStaysWholeWithItsNewestAcknowledgedValue) {
    std::mt19937 random(std::random_device{}());
    std::map<std::string, std::uint32_t> newest; // acknowledged, per profile
    int rounds_leaving_a_temporary = 0;
    const ProfileStore store(root_);

    for (int round = 0; round < kKills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Values grow across rounds, so "a later value" is a larger one.
        const std::uint32_t first = static_cast<std::uint32_t>(round) * 100000u;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            save_loop(root_, first, fds[1]);
        }
        ::close(fds[1]);

        // The moment: after 0 to 3 acknowledged saves, somewhere within the next one or two.
        const int acks_before = std::uniform_int_distribution<int>(0, 3)(random);
        for (int i = 0; i < acks_before; ++i) {
            std::uint32_t value = 0;
            ASSERT_TRUE(read_ack(fds[0], value)) << "the save loop ended by itself";
            newest[profile_name(value)] = value;
        }
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the save loop failed with " << WEXITSTATUS(status);
        for (std::uint32_t value; read_ack(fds[0], value);) newest[profile_name(value)] = value;
        ::close(fds[0]);

        if (!temporaries().empty()) ++rounds_leaving_a_temporary;
        for (const auto& [name, acked] : newest) {
            auto loaded = store.load(kModel, name);
            ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error().message();
            const auto* hub = loaded->get_if<WheelHubConfig>();
            ASSERT_NE(hub, nullptr) << name;
            EXPECT_GE(hub->mode, acked) << name << " lost an acknowledged save";
            EXPECT_EQ(profile_name(hub->mode), name) << "a value of another profile";
        }
        for (const std::string& name : store.list(kModel)) {
            auto loaded = store.load(kModel, name);
            EXPECT_TRUE(loaded.ok()) << name << " is not whole: " << loaded.error().message();
        }
        if (::testing::Test::HasFailure()) return;
    }
    RecordProperty("rounds_leaving_a_temporary", rounds_leaving_a_temporary);
    EXPECT_EQ(newest.size(), static_cast<size_t>(kProfiles)) << "every profile was saved at least once";
    // Kills landed inside saves, between the temporary file and its rename, not only between saves.
    EXPECT_GT(rounds_leaving_a_temporary, 0);

    // The next start removes what the last killed save left; a save does so in its folder.
    store.remove_stale_temporaries();
    EXPECT_TRUE(temporaries().empty());
    for (const auto& [name, acked] : newest)
        EXPECT_GE(store.load(kModel, name)->get_if<WheelHubConfig>()->mode, acked);
}

} // namespace
} // namespace tessard::device
