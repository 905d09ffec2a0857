// The rig of the whole-run tests: a temporary installation (app, staging folder, new release,
// state file, mark file), shell-script releases, and runs of the updater programs with their
// standard streams read back.
#pragma once

#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessard::updater::testing {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

inline const char* const kProgram = "quendral_tessard";

inline std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

inline Strings split_lines(const std::string& text) {
    Strings lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

struct RunResult {
    int code = -1;
    std::string out, err;
    Strings lines; // the standard error lines without their "[updater] " prefix
};

struct UpdaterRun : ::testing::Test {
    fs::path root, app, staging, source, state, mark;
    std::vector<platform::Child> helpers;
    std::vector<std::int32_t> relaunched;

    void SetUp() override {
        char tmpl[] = "/tmp/updater-run-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        app = root / "app";
        staging = root / ".quendral-update";
        source = staging / "app-new";
        state = staging / "update.state";
        mark = root / "mark.txt";
        ::setenv("TESSARD_TEST_MARK", mark.c_str(), 1);
    }

    void TearDown() override {
        for (std::int32_t pid : relaunched) {
            // Only what is still one of our releases: asleep, or a script of this installation.
            const std::string cmdline = read("/proc/" + std::to_string(pid) + "/cmdline");
            if (cmdline.starts_with("sleep") || cmdline.find(root.string()) != std::string::npos)
                ::kill(pid, SIGKILL);
        }
        for (auto& h : helpers) {
            ::kill(h.pid(), SIGKILL);
            (void)h.wait();
        }
        std::error_code ec;
        fs::remove_all(root, ec);
        ::unsetenv("TESSARD_TEST_MARK");
    }

    // A release folder whose program notes its name and argument count (and with `keep`, its
    // folder) in the mark file, then either keeps running or exits with the code.
    static void release(const fs::path& dir, const std::string& name, bool keep, int code = 0,
                        const std::string& extra = "") {
        write(dir / "version", name);
        std::string script = "#!/bin/sh\n" + extra;
        if (keep) {
            script += "echo \"" + name + " $# $(pwd -P)\" >> \"$TESSARD_TEST_MARK\"\nexec sleep 20\n";
        } else {
            script += "echo \"" + name + " $#\" >> \"$TESSARD_TEST_MARK\"\nexit " +
                      std::to_string(code) + "\n";
        }
        write(dir / kProgram, script);
        ::chmod((dir / kProgram).c_str(), 0755);
    }

    Strings args(const std::vector<std::int32_t>& pids = {}) const {
        Strings a{"--target", app.string(), "--source", source.string(), "--relaunch",
                  (app / kProgram).string(), "--state", state.string(), "--wait-pid"};
        for (auto p : pids) a.push_back(std::to_string(p));
        return a;
    }

    RunResult run(const char* bin, const Strings& a) {
        fs::path out = root / "stdout.txt", err = root / "stderr.txt";
        int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        platform::ProcessSpec desc;
        desc.program = bin;
        desc.args = a;
        desc.cwd = root;
        desc.stdin_target = platform::StdioTarget::null();
        desc.stdout_target = platform::StdioTarget::from_fd(out_fd);
        desc.stderr_target = platform::StdioTarget::from_fd(err_fd);
        auto child = platform::start_process(desc);
        ::close(out_fd);
        ::close(err_fd);
        RunResult r;
        if (!child) {
            ADD_FAILURE() << "cannot start " << bin << ": " << child.error().message();
            return r;
        }
        auto code = child->wait();
        r.code = code ? *code : -1;
        r.out = read(out);
        r.err = read(err);
        if (r.code == 2) return r; // the usage line is not a log line
        for (const auto& l : split_lines(r.err)) {
            EXPECT_TRUE(l.starts_with("[updater] ")) << l;
            r.lines.push_back(l.substr(std::min<size_t>(l.size(), 10)));
            if (r.lines.back().starts_with("relaunched pid="))
                relaunched.push_back(std::stoi(r.lines.back().substr(15)));
        }
        return r;
    }

    RunResult run_short(const Strings& a) { return run(UPDATER_SHORT_BIN, a); }

    // A helper process of the test itself, for the updater to wait for.
    std::int32_t helper(const std::string& script) {
        platform::ProcessSpec desc;
        desc.program = "/bin/sh";
        desc.args = {"-c", script};
        desc.stdin_target = platform::StdioTarget::null();
        desc.stdout_target = platform::StdioTarget::null();
        desc.stderr_target = platform::StdioTarget::null();
        auto child = platform::start_process(desc);
        EXPECT_TRUE(child);
        helpers.push_back(*child);
        return child->pid();
    }

    // The relaunched previous version is not watched: give it a moment to note itself.
    std::string mark_with(const std::string& needle) {
        for (int i = 0; i < 500; ++i) {
            std::string m = read(mark);
            if (m.find(needle) != std::string::npos) return m;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return read(mark);
    }

    std::string pid_line(const RunResult& r, size_t nth) const {
        size_t seen = 0;
        for (const auto& l : r.lines)
            if (l.starts_with("relaunched pid=") && seen++ == nth) return l;
        return "relaunched pid=?";
    }

    std::string start_line() const { return "start target=" + app.string(); }
};

} // namespace tessard::updater::testing
