// GetDeviceAccessStatus and EnableDeviceAccess through the service, with the Linux workers
// looking at a temporary sysfs/dev/rules tree and a fake pkexec.
#include "daemon/src/service/tests/ops_test_support.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

namespace tessard::service {
namespace {

namespace pb = tessard::v1;
using rpc::CallRequest;
using testing::reply_of;
using testing::run_await;
using ::testing::HasSubstr;
using ::testing::Not;

CallRequest<pb::DeviceAccessRequest> access_request() { return {pb::DeviceAccessRequest{}, {}}; }

void write_file(const std::filesystem::path& p, const std::string& text, bool executable = false) {
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, before the chmod. A script still
    // open for writing could not be executed on Linux.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    if (executable) ::chmod(p.c_str(), 0755);
}

// Gives the service a private directory tree under root_, so each test decides which device nodes,
// rule file and pkexec exist.
class OpsDeviceAccess : public testing::ServiceFixture {
protected:
    void SetUp() override {
        paths_.sysfs_hidraw = (root_ / "sys/class/hidraw").string();
        paths_.dev = (root_ / "dev").string();
        paths_.rules_file = (root_ / "rules.d/70-quendral-tessard.rules").string();
        paths_.pkexec = (root_ / "bin/pkexec").string();
        // Only the two device folders are created. The rule file and pkexec stay absent until a
        // test writes them, which is the state the first assertions rely on.
        std::filesystem::create_directories(paths_.sysfs_hidraw);
        std::filesystem::create_directories(paths_.dev);
        // Comes last because the service receives the paths as they stand when it is built.
        build([this](DaemonServiceDeps& d) { d.device_access_paths = paths_; });
    }

    // A hidraw node in sysfs for the USB pair; its /dev node only when `dev_node`.
    void add_node(const std::string& name, std::uint16_t vid, std::uint16_t pid, bool dev_node) {
        char id[64];
        // The ids are padded to eight hex digits as in the kernel's uevent text: 0x5479 and 0x5401
        // give HID_ID=0003:00005479:00005401. The line takes 30 characters, well within the
        // buffer.
        std::snprintf(id, sizeof id, "HID_ID=0003:%08X:%08X\n", vid, pid);
        write_file(std::filesystem::path(paths_.sysfs_hidraw) / name / "device/uevent", std::string("DRIVER=hid-generic\n") + id);
        // An ordinary empty file is enough for a node that can be opened.
        if (dev_node) write_file(std::filesystem::path(paths_.dev) / name, "");
    }

    // A pkexec stand-in that logs its arguments and overlapping runs, then exits with `code`.
    void fake_pkexec(int code) {
        const auto log = (root_ / "pkexec.log").string();
        // Each run appends a start line and an end line with 50 ms between them, so two
        // overlapping runs would interleave their lines. Calling this again replaces the script
        // but keeps the log.
        write_file(paths_.pkexec,
                   "#!/bin/sh\n"
                   "echo \"start $1 $2\" >> '" + log + "'\n"
                   "sleep 0.05\n"
                   "echo end >> '" + log + "'\n"
                   "exit " + std::to_string(code) + "\n",
                   true);
    }
    std::vector<std::string> pkexec_log() {
        // A log that was never written reads as an empty list.
        std::vector<std::string> lines;
        std::ifstream in(root_ / "pkexec.log");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

    pb::DeviceAccessStatus status() { return reply_of(run_await(service_->get_device_access_status(access_request()))); }
    pb::DeviceAccessResult enable() { return reply_of(run_await(service_->enable_device_access(access_request()))); }

    platform::DeviceAccessPaths paths_;
};

TEST_F(OpsDeviceAccess, StatusFollowsNodesAndRuleFile) {
    // The rule text is generated from these ids, so the test can write the very content the
    // service compares against.
    auto ids = catalogue_access_ids();
    auto s = status();
    EXPECT_TRUE(s.supported());
    EXPECT_FALSE(s.enabled()); // no device, no rule file
    EXPECT_FALSE(s.can_auto_enable());
    EXPECT_THAT(s.manual_command(), HasSubstr("udevadm"));
    EXPECT_THAT(s.manual_command(), HasSubstr(paths_.rules_file));
    EXPECT_THAT(s.manual_command(), HasSubstr("uaccess"));
    // No mode opens the devices to everyone. The rule file's folder is a temporary one whose
    // random digits may hold any run, so it is left out of that check.
    std::string modes = s.manual_command();
    // Erases every occurrence of the path in turn, searching again from the start after each
    // removal.
    for (auto at = modes.find(paths_.rules_file); at != std::string::npos; at = modes.find(paths_.rules_file))
        modes.erase(at, paths_.rules_file.size());
    EXPECT_THAT(modes, Not(HasSubstr("0666")));

    // The rule file with exactly the expected content counts when no device is present.
    write_file(paths_.rules_file, platform::udev_rules_text(ids.hid, ids.bootloader));
    EXPECT_TRUE(status().enabled());
    // A single appended comment line is enough to make the file count as not installed, since the
    // whole text is compared.
    write_file(paths_.rules_file, platform::udev_rules_text(ids.hid, ids.bootloader) + "# edited\n");
    EXPECT_FALSE(status().enabled());
    write_file(paths_.rules_file, platform::udev_rules_text(ids.hid, ids.bootloader));

    // A foreign device does not count; one of ours whose node cannot be opened does.
    add_node("hidraw0", 0x046D, 0xC52B, false);
    // This node has no /dev entry, yet the answer stays true because its id pair is not in the
    // catalogue and the rule file still decides.
    EXPECT_TRUE(status().enabled());
    add_node("hidraw1", 0x5479, 0x5401, true);
    EXPECT_TRUE(status().enabled());
    // The rule file is intact and hidraw1 opens, but one known device without an openable node
    // turns the answer to false. Present devices therefore outweigh the file.
    add_node("hidraw2", 0x5487, 0x5404, false);
    EXPECT_FALSE(status().enabled());

    fake_pkexec(0);
    // Automatic enabling was refused above while no pkexec existed; an executable at the
    // configured path is what changes the answer.
    EXPECT_TRUE(status().can_auto_enable());
}

TEST_F(OpsDeviceAccess, EnableRunsTheFixedCommandAndReportsItsExit) {
    auto r = enable();
    EXPECT_FALSE(r.ok()); // no pkexec
    EXPECT_FALSE(r.error().empty());

    fake_pkexec(0);
    r = enable();
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.error(), "");
    auto log = pkexec_log();
    ASSERT_FALSE(log.empty());
    // The script logs its first two arguments, here the shell and -c, so the command text that
    // follows them does not appear in the log.
    EXPECT_EQ(log[0], "start " + paths_.shell + " -c");

    fake_pkexec(3);
    r = enable();
    EXPECT_FALSE(r.ok());
    // The exit code of the child must show up in the error text.
    EXPECT_THAT(r.error(), HasSubstr("3"));
}

TEST_F(OpsDeviceAccess, ConcurrentEnablesRunOneAfterAnother) {
    fake_pkexec(0);
    std::vector<std::thread> callers;
    // Incremented from four threads at once, hence atomic.
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            if (enable().ok()) ++ok;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 4);
    auto log = pkexec_log();
    // Four runs of two lines each. This is an ASSERT because the loop below reads log[i + 1] and
    // relies on an even count.
    ASSERT_EQ(log.size(), 8u);
    // Serialised runs give start, end, start, end. If two overlapped, a second start would land
    // where an end is expected.
    for (std::size_t i = 0; i < log.size(); i += 2) {
        EXPECT_THAT(log[i], ::testing::StartsWith("start"));
        EXPECT_EQ(log[i + 1], "end");
    }
}

TEST_F(OpsDeviceAccess, FailedWorkerTaskGivesTheFallbackAnswers) {
    build([](DaemonServiceDeps& d) {
        // The explicit return types are required: a lambda that only throws would otherwise be
        // deduced to return void.
        d.device_access = DeviceAccessWorkers{
            []() -> pb::DeviceAccessStatus { throw std::runtime_error("worker died"); },
            []() -> pb::DeviceAccessResult { throw std::runtime_error("worker died"); },
        };
    });
    auto s = status();
    // A failed status task is answered with everything off and no command, while a failed enable
    // carries the exception text behind "internal error: ".
    EXPECT_FALSE(s.supported());
    EXPECT_FALSE(s.enabled());
    EXPECT_FALSE(s.can_auto_enable());
    EXPECT_EQ(s.manual_command(), "");
    auto r = enable();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "internal error: worker died");
}

TEST_F(OpsDeviceAccess, WorkersRunOffTheCallingThread) {
    std::thread::id worker;
    build([&](DaemonServiceDeps& d) {
        d.device_access = DeviceAccessWorkers{
            [&] {
                worker = std::this_thread::get_id();
                return pb::DeviceAccessStatus{};
            },
            [] { return pb::DeviceAccessResult{}; },
        };
    });
    status();
    // A default thread id stands for no thread, so this shows that the worker ran at all before
    // the next line compares threads.
    EXPECT_NE(worker, std::thread::id{});
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(OpsDeviceAccessIds, EveryCatalogueAndBootloaderPairOnce) {
    auto ids = catalogue_access_ids();
    std::set<std::pair<int, int>> hid;
    // insert() reports false in second for a pair already present, so a duplicate in the list
    // fails here.
    for (const auto& id : ids.hid) EXPECT_TRUE(hid.insert({id.vendor_id, id.product_id}).second);
    for (const auto& m : device::device_models()) EXPECT_TRUE(hid.count({m.vendor_id, m.product_id})) << m.id;
    std::set<std::pair<int, int>> boot;
    for (const auto& id : ids.bootloader) EXPECT_TRUE(boot.insert({id.vendor_id, id.product_id}).second);
    // This shared bootloader pair must be listed in addition to the pairs that individual models
    // bring with them below.
    EXPECT_TRUE(boot.count({device::kBootloaderVendorId, device::kBootloaderProductId}));
    for (const auto& m : device::device_models())
        if (m.dfu) {
            EXPECT_TRUE(boot.count({m.dfu->bootloader_vid, m.dfu->bootloader_pid})) << m.id;
        }
}

} // namespace
} // namespace tessard::service
