/*
 * Works out whether the user can open the listed HID devices and, on request, installs a udev rule
 * file that grants it. Both public operations build the same rule text and wrap it in the same
 * shell script: the status call quotes it into a sudo command and compares the text with the
 * installed file, while the enable call hands the script to pkexec and waits for it. Nothing is
 * cached, so each status call looks at sysfs and the file system afresh.
 */
#include "platform/device_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

extern char** environ;

namespace tessard::platform {

namespace {

// Zero-padded lower-case digits, 0x5ac giving "05ac", because udev compares idVendor and idProduct
// as text and sysfs writes them that way.
std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

std::string read_file(const std::string& path, bool* ok = nullptr) {
    std::ifstream f(path, std::ios::binary);
    if (ok) *ok = static_cast<bool>(f);
    if (!f) return {};
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// HID_ID=0003:0000VVVV:0000PPPP from a hidraw node's parent uevent.
bool parse_hid_id(const std::string& uevent, UsbId& id) {
    // The 7 added to pos below skips "HID_ID=". The ids are eight digits wide, so 0000ABCD is read
    // whole and narrowed to 0xabcd; the bus is read only to get past it.
    auto pos = uevent.find("HID_ID=");
    if (pos == std::string::npos) return false;
    unsigned bus = 0, vid = 0, pid = 0;
    if (std::sscanf(uevent.c_str() + pos + 7, "%x:%x:%x", &bus, &vid, &pid) != 3) return false;
    id.vendor_id = static_cast<uint16_t>(vid);
    id.product_id = static_cast<uint16_t>(pid);
    return true;
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. This also lets
// an already quoted script be quoted again.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::mutex& enable_mutex() {
    static std::mutex m;
    return m;
}

} // namespace

std::string udev_rules_text(const std::vector<UsbId>& hid_ids, const std::vector<UsbId>& bootloader_ids) {
    std::string out = "# Quendral Tessard devices: access for the user at the seat.\n";
    std::vector<UsbId> seen;
    for (const auto& id : hid_ids) {
        bool dup = false;
        for (const auto& s : seen) dup = dup || s == id;
        if (dup) continue;
        seen.push_back(id);
        out += "KERNEL==\"hidraw*\", SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + hex4(id.vendor_id) +
               "\", ATTRS{idProduct}==\"" + hex4(id.product_id) + "\", TAG+=\"uaccess\"\n";
    }
    // Duplicates are dropped per list only: an id in both lists needs its hidraw rule and its usb
    // rule.
    seen.clear();
    for (const auto& id : bootloader_ids) {
        bool dup = false;
        for (const auto& s : seen) dup = dup || s == id;
        if (dup) continue;
        seen.push_back(id);
        // ATTR tests the USB device itself; the hidraw rule uses ATTRS, which also searches
        // parents, since the ids sit on an ancestor of the hidraw node.
        out += "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"" + hex4(id.vendor_id) + "\", ATTR{idProduct}==\"" +
               hex4(id.product_id) + "\", TAG+=\"uaccess\"\n";
    }
    return out;
}

std::string install_rules_script(const std::string& rules_text, const std::string& rules_file) {
    // The && chain stops at the first failure, so the exit code covers every step. The trigger
    // applies the new rules to devices already plugged in.
    return "printf '%s' " + shell_quote(rules_text) + " > " + shell_quote(rules_file) +
           " && chmod 0644 " + shell_quote(rules_file) +
           " && udevadm control --reload-rules && udevadm trigger --subsystem-match=hidraw --subsystem-match=usb";
}

DeviceAccessStatusInfo device_access_status_platform(const std::vector<UsbId>& hid_ids,
                                                     const std::vector<UsbId>& bootloader_ids,
                                                     const DeviceAccessPaths& paths) {
    DeviceAccessStatusInfo st;
    st.supported = true;
    const std::string rules = udev_rules_text(hid_ids, bootloader_ids);
    st.manual_command = "sudo sh -c " + shell_quote(install_rules_script(rules, paths.rules_file));
    st.can_auto_enable = ::access(paths.pkexec.c_str(), X_OK) == 0;

    // Every present device node of ours must be readable and writable by this user.
    int present = 0;
    bool all_ok = true;
    if (DIR* d = ::opendir(paths.sysfs_hidraw.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("hidraw", 0) != 0) continue;
            UsbId id;
            if (!parse_hid_id(read_file(paths.sysfs_hidraw + "/" + name + "/device/uevent"), id)) continue;
            bool ours = false;
            for (const auto& h : hid_ids) ours = ours || h == id;
            if (!ours) continue;
            ++present;
            if (::access((paths.dev + "/" + name).c_str(), R_OK | W_OK) != 0) all_ok = false;
        }
        ::closedir(d);
    }
    // With a device present, real access decides, whatever the rule file says. Otherwise the file
    // must match byte for byte, so a changed id list reads as not enabled. An unreadable sysfs
    // directory counts as no device.
    if (present > 0) {
        st.enabled = all_ok;
    } else {
        bool ok = false;
        std::string installed = read_file(paths.rules_file, &ok);
        st.enabled = ok && installed == rules;
    }
    return st;
}

DeviceAccessOutcome enable_device_access_platform(const std::vector<UsbId>& hid_ids,
                                                  const std::vector<UsbId>& bootloader_ids,
                                                  const DeviceAccessPaths& paths) {
    // Held until pkexec has ended, so a second caller blocks for the whole of the first one's run.
    std::lock_guard lock(enable_mutex());
    if (::access(paths.pkexec.c_str(), X_OK) != 0)
        return {false, "pkexec is not available; run the manual command instead"};

    const std::string script = install_rules_script(udev_rules_text(hid_ids, bootloader_ids), paths.rules_file);
    // Fixed program, fixed arguments: nothing from the request, the environment or PATH.
    std::vector<std::string> args = {paths.pkexec, paths.shell, "-c", script};
    // These pointers refer into the strings of args, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, paths.pkexec.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return {false, std::string("cannot start pkexec: ") + std::strerror(rc)};

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {false, std::string("cannot wait for pkexec: ") + std::strerror(errno)};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, ""};
    if (WIFEXITED(status))
        return {false, "granting device access failed (exit code " + std::to_string(WEXITSTATUS(status)) + ")"};
    // Reached when a signal ended the child, which leaves no exit code to report.
    return {false, "granting device access failed"};
}

} // namespace tessard::platform
