/*
 * Checks the generated udev rules, the reported access status and the enabling step against a
 * throwaway directory tree instead of the system's own folders. Tree builds the folders and fills
 * a DeviceAccessPaths that the tests pass to the calls under test. A test then adds what its case
 * needs: device nodes, a rule file or a pkexec script. A fresh Tree has none of these, so the
 * first checks in a test see the bare state.
 */
#include "platform/device_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tessard::platform;

namespace {

// Both products share one vendor, so only the product id tells them apart.
const std::vector<UsbId> kHid = {{0x1234, 0x0001}, {0x1234, 0x0002}};
const std::vector<UsbId> kBoot = {{0x0483, 0xdf11}};

struct Tree {
    fs::path root;
    DeviceAccessPaths paths;
    Tree() {
        // The process id and the object's address keep trees apart when several test processes run
        // at once or one test holds more than one.
        root = fs::temp_directory_path() / ("devaccess-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(reinterpret_cast<uintptr_t>(this)));
        fs::create_directories(root / "sys" / "class" / "hidraw");
        fs::create_directories(root / "dev");
        fs::create_directories(root / "rules");
        fs::create_directories(root / "bin");
        paths.sysfs_hidraw = (root / "sys/class/hidraw").string();
        paths.dev = (root / "dev").string();
        paths.rules_file = (root / "rules/70-quendral-tessard.rules").string();
        paths.pkexec = (root / "bin/pkexec").string();
    }
    ~Tree() { fs::remove_all(root); }

    void add_node(const std::string& name, const std::string& hid_id, fs::perms perms) {
        fs::create_directories(root / "sys/class/hidraw" / name / "device");
        std::ofstream(root / "sys/class/hidraw" / name / "device" / "uevent") << "DRIVER=hid-generic\nHID_ID=" << hid_id << "\n";
        std::ofstream(root / "dev" / name) << "";
        // An ordinary empty file plays the device node, and its permission bits decide whether it
        // can be opened. They are set after creation, because a mode of none would stop a normal
        // user from opening it to write.
        fs::permissions(root / "dev" / name, perms);
    }
    // A stand-in pkexec that records its arguments and runs them when asked to.
    void fake_pkexec(int exit_code) {
        std::ofstream f(paths.pkexec);
        f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (root / "pkexec.args").string() << "\nexit " << exit_code << "\n";
        // Closed before anyone runs it: the text must be flushed, and Linux refuses to execute a
        // file that is still open for writing.
        f.close();
        fs::permissions(paths.pkexec, fs::perms::owner_all);
    }
};

} // namespace

TEST(DeviceAccessRules, MatchEachPairExactlyAndTagForTheSeat) {
    std::string rules = udev_rules_text(kHid, kBoot);
    EXPECT_NE(rules.find("ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"0001\", TAG+=\"uaccess\""), std::string::npos);
    EXPECT_NE(rules.find("ATTRS{idVendor}==\"1234\", ATTRS{idProduct}==\"0002\""), std::string::npos);
    // ATTR looks at the device itself, whereas the ATTRS used for the hidraw rules also searches
    // its parents, where a hidraw node's USB ids are found.
    EXPECT_NE(rules.find("ATTR{idVendor}==\"0483\", ATTR{idProduct}==\"df11\""), std::string::npos);
    EXPECT_EQ(rules.find("MODE"), std::string::npos);
    // Every rule line names a product as well as a vendor.
    size_t lines = 0, with_product = 0;
    for (size_t p = 0; (p = rules.find("idVendor", p)) != std::string::npos; ++p) ++lines;
    for (size_t p = 0; (p = rules.find("idProduct", p)) != std::string::npos; ++p) ++with_product;
    EXPECT_EQ(lines, with_product);
    // Sorts before the seat rules that act on the tag.
    EXPECT_LT(std::string("70-quendral-tessard.rules"), std::string("73-seat-late.rules"));
}

TEST(DeviceAccessStatus, NoDevicePresentDependsOnTheInstalledRuleFile) {
    Tree t;
    auto st = device_access_status_platform(kHid, kBoot, t.paths);
    EXPECT_TRUE(st.supported);
    EXPECT_FALSE(st.enabled);
    // False because the tree has no pkexec yet; the enable test sees it turn true once the script
    // exists.
    EXPECT_FALSE(st.can_auto_enable);
    EXPECT_NE(st.manual_command.find("udevadm control --reload-rules"), std::string::npos);

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // status is read. A rule file with other content must not count as installed.
    std::ofstream(t.paths.rules_file) << "something else\n";
    EXPECT_FALSE(device_access_status_platform(kHid, kBoot, t.paths).enabled);
    std::ofstream(t.paths.rules_file, std::ios::trunc) << udev_rules_text(kHid, kBoot);
    EXPECT_TRUE(device_access_status_platform(kHid, kBoot, t.paths).enabled);
}

TEST(DeviceAccessStatus, PresentNodesMustAllBeUsable) {
    if (::geteuid() == 0) GTEST_SKIP() << "root can open every node; permissions cannot be tested";
    Tree t;
    t.add_node("hidraw0", "0003:00001234:00000001", fs::perms::owner_read | fs::perms::owner_write);
    t.add_node("hidraw1", "0003:00009999:00000001", fs::perms::none); // not ours
    EXPECT_TRUE(device_access_status_platform(kHid, kBoot, t.paths).enabled);
    // Read without write is not enough, and one such node among ours turns the whole answer to
    // false although hidraw0 is still usable.
    t.add_node("hidraw2", "0003:00001234:00000002", fs::perms::owner_read);
    EXPECT_FALSE(device_access_status_platform(kHid, kBoot, t.paths).enabled);
}

TEST(DeviceAccessStatus, PresentUsableNodeCountsEvenWithoutRuleFile) {
    Tree t;
    t.add_node("hidraw0", "0003:00001234:00000001", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(device_access_status_platform(kHid, kBoot, t.paths).enabled);
}

TEST(DeviceAccessEnable, RunsTheFixedScriptThroughPkexecAndReportsItsExit) {
    Tree t;
    EXPECT_FALSE(enable_device_access_platform(kHid, kBoot, t.paths).ok);

    t.fake_pkexec(0);
    EXPECT_TRUE(device_access_status_platform(kHid, kBoot, t.paths).can_auto_enable);
    auto r = enable_device_access_platform(kHid, kBoot, t.paths);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.error.empty());
    // The script writes one argument per line. Only the first two are compared, since the shell
    // text after -c may itself span several lines.
    std::ifstream args(t.root / "pkexec.args");
    std::string first, second;
    std::getline(args, first);
    std::getline(args, second);
    EXPECT_EQ(first, "/bin/sh");
    EXPECT_EQ(second, "-c");

    // Rewrites the script with a failing exit status, which must appear in the error text.
    t.fake_pkexec(126);
    r = enable_device_access_platform(kHid, kBoot, t.paths);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("126"), std::string::npos);
}
