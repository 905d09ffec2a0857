/*
 * Runs a program against simulated USB devices: the program is started with umockdev's preload
 * library while this process plays the devices. Lab::start builds the devices and opens the
 * control socket, and has to succeed before Lab::run, which forks the program and loops until it
 * exits. Each turn cuts the host's bytes into reports for the simulated devices, queues their
 * replies, runs due timeline steps, moves bootloaders on and sends input. Commands from the
 * timeline, socket clients and Lab::execute share one path through run_command, which acts on the
 * devices through the Bench methods of Impl.
 */
#include "daemon/sim/devlab/lab.h"

#include "daemon/sim/devlab/testbed.h"
#include "daemon/sim/scenario/command.h"
#include "daemon/sim/scenario/hex.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace tessard::devlab {

using sim::scenario::hex4;

namespace {

// Input reports held for an interface whose reader is behind; older ones are dropped.
constexpr std::size_t kTxQueueMax = 16;
// A report whose bytes have not all arrived by then is taken as it is.
constexpr auto kPartialWait = std::chrono::milliseconds(20);
// How long a bootloader that left or vanished waits for its host to reap the last answer.
constexpr auto kLeaveReapWait = std::chrono::seconds(1);

// Written by Lab::run and read in the signal handler, hence the type. Zero means that no child is
// running.
volatile sig_atomic_t g_child_pid = 0;

void forward_signal(int sig) {
    // The check matters: kill with pid 0 would signal this process's whole group. The lab does not
    // stop by itself on a signal; its loop ends when the child exits.
    if (g_child_pid > 0) kill(g_child_pid, sig);
}

// The file execvp would run for `name`.
std::string program_file(const std::string& name) {
    // As with execvp, a name containing a slash is not looked up in PATH.
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (access(file.c_str(), X_OK) == 0) return file;
    }
    // Nothing was found, so the name goes back unchanged and execvp reports the error later.
    return name;
}

// The sanitizer runtimes (libasan, libtsan) that a 64-bit ELF program is linked against, from
// its dynamic section; none for anything else. They must come before umockdev's preload in the
// child's library list, or the sanitized program refuses to start.
std::vector<std::string> sanitizer_runtimes(const std::string& file) {
    std::vector<std::string> out;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    // Reads at an absolute file offset and treats a short read as failure, so a truncated file
    // does not yield half-filled headers.
    auto read_at = [fd](void* to, std::size_t size, std::uint64_t at) {
        return pread(fd, to, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
    };
    Elf64_Ehdr eh{};
    std::vector<Elf64_Phdr> ph;
    if (read_at(&eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
        eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_phentsize == sizeof(Elf64_Phdr)) {
        ph.resize(eh.e_phnum);
        if (!read_at(ph.data(), ph.size() * sizeof(Elf64_Phdr), eh.e_phoff)) ph.clear();
    }
    // A virtual address of the loaded image as an offset in the file.
    auto file_offset = [&ph](std::uint64_t addr) -> std::uint64_t {
        // For example, with a segment at address 0x3000 and file offset 0x2000, address 0x3450
        // becomes 0x2450. The file size bounds the range, as the zero-filled tail of a segment has
        // no bytes in the file. Zero can stand for "not found" because the ELF header occupies
        // that offset.
        for (const auto& p : ph)
            if (p.p_type == PT_LOAD && addr >= p.p_vaddr && addr < p.p_vaddr + p.p_filesz)
                return addr - p.p_vaddr + p.p_offset;
        return 0;
    };
    for (const auto& p : ph) {
        // The 1 MiB limit keeps a damaged header from causing a huge allocation.
        if (p.p_type != PT_DYNAMIC || p.p_filesz > (1u << 20)) continue;
        std::vector<Elf64_Dyn> dyn(p.p_filesz / sizeof(Elf64_Dyn));
        if (!read_at(dyn.data(), dyn.size() * sizeof(Elf64_Dyn), p.p_offset)) break;
        // The string table is found in a pass of its own, because library names are offsets into
        // it and its entry may come after theirs.
        std::uint64_t strtab = 0;
        for (const auto& d : dyn)
            if (d.d_tag == DT_STRTAB) strtab = file_offset(d.d_un.d_ptr);
        if (strtab == 0) break;
        for (const auto& d : dyn) {
            if (d.d_tag != DT_NEEDED) continue;
            // At most 63 bytes are read, so the last one stays zero and ends the string. A short
            // read is fine here, since the name may lie near the end of the file.
            char name[64] = {};
            if (pread(fd, name, sizeof name - 1, static_cast<off_t>(strtab + d.d_un.d_val)) <= 0) continue;
            const std::string needed(name);
            if (needed.starts_with("libasan.so") || needed.starts_with("libtsan.so")) out.push_back(needed);
        }
        break;
    }
    close(fd);
    return out;
}

} // namespace

// The state behind Lab, and the Bench that scenario commands act on. A device index means the same
// position in scenario.devices and in devices, so both must keep the same order and length.
struct Lab::Impl final : sim::scenario::Bench {
    sim::scenario::Scenario scenario;
    // Before the testbed, so destroyed after it: umockdev's thread, which the testbed stops,
    // calls the ioctl handlers that read these devices.
    std::vector<UsbDevice> devices; // scenario order
    Testbed testbed;
    std::FILE* log = nullptr;
    // -1 while there is no listening socket; open_control also restores it when binding fails, so
    // the destructor unlinks nothing then.
    int control_fd = -1;
    std::string control_path;
    struct Client {
        int fd;
        // Bytes received after the last complete line.
        std::string in;
    };
    std::vector<Client> clients;
    SteadyClock::time_point started{};
    // Index of the first timeline step that has not run yet.
    std::size_t next_step = 0;

    ~Impl() override {
        for (auto& d : devices) {
            if (d.plugged) testbed.unplug(d);
            if (d.boot) {
                testbed.unplug_bootloader(d);
                testbed.retire_bootloader(d);
            }
        }
        for (auto& c : clients) close(c.fd);
        if (control_fd >= 0) {
            close(control_fd);
            unlink(control_path.c_str());
        }
        if (log) std::fclose(log);
    }

    void log_line(const std::string& line) {
        if (!log) return;
        std::fputs(line.c_str(), log);
        std::fputc('\n', log);
        // Flushed per line so that whoever follows the log sees an event as it happens.
        std::fflush(log);
    }

    const std::string& name(const UsbDevice& d) const {
        // The index comes from the address, so d must be an element of devices and not a copy.
        return scenario.devices[static_cast<std::size_t>(&d - devices.data())].name;
    }

    // ---- Bench ---------------------------------------------------------------------------

    const std::vector<sim::scenario::ScenarioDevice>& entries() const override { return scenario.devices; }
    sim::SimDevice& device(std::size_t i) override { return *devices.at(i).sim; }
    bool plugged(std::size_t i) const override { return devices.at(i).plugged; }
    bool in_bootloader(std::size_t i) const override { return devices.at(i).boot && devices.at(i).boot->plugged; }

    Status plug(std::size_t i) override {
        UsbDevice& d = devices.at(i);
        if (d.plugged) return Error(name(d) + " is already plugged in");
        // Plugging in a device that sits in its bootloader acts like a power cycle: the bootloader
        // goes first, then update mode is cleared. Were update mode still set, take_reports would
        // pull the device off the bus again after its first report.
        if (d.boot) remove_bootloader(d);
        if (d.sim->in_update_mode()) d.sim->leave_update_mode();
        return plug_device(d);
    }
    Status unplug(std::size_t i) override {
        // Succeeds without effect when the normal device is not plugged in, and leaves a
        // bootloader where it is.
        unplug_device(devices.at(i));
        return {};
    }
    void release_changed(std::size_t i) override {
        testbed.show_release(devices.at(i));
        log_line("release " + name(devices.at(i)) + " 0x" + hex4(devices.at(i).sim->release_number()));
    }
    Status after_flash(std::size_t i, std::optional<std::uint16_t> release) override {
        UsbDevice& d = devices.at(i);
        // A device without a simulated bootloader gets the base class's behaviour, as in the two
        // methods below.
        if (!d.boot) return Bench::after_flash(i, release);
        d.boot->state->dfu->set_return_release(release);
        return {};
    }
    Result<Bytes> flash(std::size_t i, std::uint32_t address, std::uint32_t length) override {
        UsbDevice& d = devices.at(i);
        if (!d.boot) return Bench::flash(i, address, length);
        return d.boot->state->dfu->flash(address, length);
    }
    Status dfu_poll(std::size_t i, std::uint32_t ms) override {
        UsbDevice& d = devices.at(i);
        if (!d.boot) return Bench::dfu_poll(i, ms);
        d.boot->state->dfu->set_poll_timeout(ms);
        return {};
    }

    // ---- Bus events, logged --------------------------------------------------------------

    Status plug_device(UsbDevice& d) {
        if (auto s = testbed.plug(d); !s) return s;
        log_line("plug " + name(d));
        return {};
    }

    void unplug_device(UsbDevice& d) {
        if (!d.plugged) return;
        testbed.unplug(d);
        log_line("unplug " + name(d));
    }

    void remove_bootloader(UsbDevice& d) {
        // The caller must have checked that d.boot is set.
        if (!d.boot->plugged) return;
        testbed.unplug_bootloader(d);
        log_line("bootloader_gone " + name(d));
    }

    Status build_devices() {
        for (std::size_t i = 0; i < scenario.devices.size(); ++i) {
            const auto& entry = scenario.devices[i];
            UsbDevice d;
            d.model = entry.model;
            // A product given without a value becomes an empty string; one not given at all falls
            // back to the model's display name.
            d.product = entry.product_given ? entry.product.value_or("") : entry.model.display_name;
            d.serial = entry.serial;
            auto model = sim::scenario::make_device(entry, SteadyClock::now());
            if (!model) return std::move(model).error().context(entry.name);
            d.sim = std::move(*model);
            testbed.lay_out(d, i, entry.layout);
            // Growing the vector moves its elements, so all devices are built before Lab::start
            // plugs in the first one and none is added later.
            devices.push_back(std::move(d));
        }
        return {};
    }

    // A bootloader that was told to leave resets: the normal device comes back with the
    // release it was flashed to (or stays away when the model says so). It goes once the host
    // has taken the answer that made it leave or vanish, as on a real bus, or after a while
    // without it.
    void follow_bootloaders(SteadyClock::time_point now) {
        for (UsbDevice& d : devices) {
            if (!d.boot || !d.boot->plugged) continue;
            UsbfsState& st = *d.boot->state;
            if (!st.left && !st.gone) continue;
            // A default time point means the departure has not been noticed yet; the first turn
            // that sees it starts the wait.
            if (d.boot->going_since == SteadyClock::time_point{}) d.boot->going_since = now;
            // An answer still unread holds the bootloader for at most one second: noticed at 10.0
            // s, it goes by the first turn at or after 11.0 s. With no answer waiting it goes at
            // once.
            if (answer_waiting(st) && now - d.boot->going_since < kLeaveReapWait) continue;
            const bool left = st.left;
            remove_bootloader(d);
            // A bootloader that vanished without being told to leave does not bring the normal
            // device back; the simulated device stays in update mode until a plug command.
            if (!left) continue;
            const auto release = st.dfu->return_release();
            d.sim->leave_update_mode(release);
            // Without a release the device has left update mode but stays off the bus.
            if (release)
                if (auto s = plug_device(d); !s)
                    std::fprintf(stderr, "[devlab] %s did not come back: %s\n", name(d).c_str(),
                                 s.error().message().c_str());
        }
    }

    Status open_control() {
        if (!scenario.control) return {};
        control_path = scenario.control->string();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Equality is refused too, because the copy below includes the terminating zero.
        if (control_path.size() >= sizeof addr.sun_path) return Error("control socket path too long: " + control_path);
        std::memcpy(addr.sun_path, control_path.c_str(), control_path.size() + 1);
        control_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (control_fd < 0) return Error(std::string("control socket: ") + std::strerror(errno));
        // A socket file left by an earlier run would make bind fail with "address in use".
        unlink(control_path.c_str());
        if (bind(control_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(control_fd, 4) != 0) {
            // The message is built before close, which could overwrite errno.
            Error e("control socket " + control_path + ": " + std::strerror(errno));
            close(control_fd);
            control_fd = -1;
            return e;
        }
        return {};
    }

    std::string execute(const std::string& line) { return sim::scenario::answer(sim::scenario::run_command(*this, line)); }

    // ---- Pump ----------------------------------------------------------------------------

    void deliver(UsbDevice& d, std::size_t node, Bytes report) {
        if (node >= d.nodes.size()) return;
        auto& q = d.nodes[node].tx;
        // The newest report is kept: a seventeenth pushes out the first.
        q.push_back(std::move(report));
        while (q.size() > kTxQueueMax) q.pop_front();
    }

    void take_reports(UsbDevice& d, std::size_t k, bool flush_partial) {
        HidNode& n = d.nodes[k];
        // One read can carry several reports, so the loop goes on until the buffer is empty or its
        // rest is incomplete. Two 53-byte reports in 106 bytes are handled in two rounds.
        while (!n.rx.empty()) {
            // A report not yet complete waits for its remaining bytes, briefly.
            if (wanted_length(d.model.codec, n.rx) > n.rx.size() && !flush_partial) return;
            const std::size_t len = frame_length(d.model.codec, n.rx);
            Bytes report(n.rx.begin(), n.rx.begin() + static_cast<std::ptrdiff_t>(len));
            n.rx.erase(n.rx.begin(), n.rx.begin() + static_cast<std::ptrdiff_t>(len));
            const bool input_side = k == d.input_node && d.nodes.size() > 1;
            log_line("rx " + name(d) + (input_side ? " input " : " control ") + sim::scenario::hex_text(report, '\0'));
            // Replies go out on the interface that the report came in on.
            for (Bytes& reply : d.sim->receive(report)) deliver(d, k, std::move(reply));
            if (d.sim->in_update_mode()) {
                log_line("update_mode " + name(d));
                // The normal device leaves the bus before the bootloader appears. A device without
                // a bootloader simply stays away. Either way the remaining buffered bytes are not
                // handed to the simulation, as the device that would take them is gone.
                unplug_device(d);
                if (d.boot) {
                    if (auto st = testbed.plug_bootloader(d); !st)
                        std::fprintf(stderr, "[devlab] %s bootloader: %s\n", name(d).c_str(), st.error().message().c_str());
                    else
                        log_line("bootloader " + name(d) + " 0x" + hex4(d.boot->state->dfu->options().bcd_device));
                }
                return;
            }
        }
    }

    void pump_output(SteadyClock::time_point now) {
        const auto sim_now = sim::TimePoint(now.time_since_epoch());
        for (UsbDevice& d : devices) {
            if (!d.plugged) continue;
            for (std::size_t k = 0; k < d.nodes.size(); ++k) {
                HidNode& n = d.nodes[k];
                // The host has had its time to finish the report, so what arrived is taken as it
                // is. Doing this before sending lets the reply go into the queues served below.
                if (!n.rx.empty() && now - n.rx_since >= kPartialWait) take_reports(d, k, true);
                if (!d.plugged) break;
            }
            // Checked again because the break above leaves just the inner loop, and a flushed
            // report may have switched the device to update mode.
            if (!d.plugged) continue;
            std::vector<Bytes> input;
            d.sim->collect_input(sim_now, input);
            for (Bytes& r : input) deliver(d, d.input_node, std::move(r));
            for (HidNode& n : d.nodes) Testbed::send_next(n, now);
        }
    }

    void run_timeline(SteadyClock::time_point now) {
        // Steps run in list order and a step holds back those after it, so times must not
        // decrease. Steps that fell due during a slow turn all run in this one. A failing command
        // is printed and skipped, not fatal.
        while (next_step < scenario.timeline.size() && now - started >= scenario.timeline[next_step].at) {
            const std::string& c = scenario.timeline[next_step].command;
            const std::string answer = execute(c);
            if (answer.rfind("error", 0) == 0) std::fprintf(stderr, "[devlab] timeline \"%s\": %s\n", c.c_str(), answer.c_str());
            ++next_step;
        }
    }

    void serve_clients() {
        if (control_fd >= 0) {
            // The listening socket is non-blocking, so accept4 fails once nobody is waiting and
            // ends the loop.
            for (;;) {
                const int fd = accept4(control_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                clients.push_back({fd, {}});
            }
        }
        // The index stays put after an erase, because the next client has moved into that slot.
        for (std::size_t i = 0; i < clients.size();) {
            Client& c = clients[i];
            char buf[1024];
            bool closed = false;
            for (;;) {
                const ssize_t got = read(c.fd, buf, sizeof buf);
                if (got > 0) {
                    c.in.append(buf, static_cast<std::size_t>(got));
                    continue;
                }
                // End of stream or a real error marks the client for closing, but complete lines
                // already received are still run first.
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
                break;
            }
            // Input "a\nb" runs "a" and keeps "b" until its newline arrives.
            for (std::size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
                std::string line = c.in.substr(0, nl);
                c.in.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                const std::string answer = execute(line) + "\n";
                (void)!send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL); // a client gone is no reason to stop
            }
            // No newline is left in the buffer here, so the limit applies to a single unfinished
            // line.
            if (closed || c.in.size() > 65536) {
                close(c.fd);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }

    void poll_once(int timeout_ms) {
        std::vector<pollfd> fds;
        // Runs parallel to the first entries of fds, naming the device and node behind each.
        // Control and client descriptors come after these and have no owner.
        std::vector<std::pair<std::size_t, std::size_t>> owners;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (!devices[i].plugged) continue;
            for (std::size_t k = 0; k < devices[i].nodes.size(); ++k) {
                fds.push_back({devices[i].nodes[k].master, POLLIN, 0});
                owners.emplace_back(i, k);
            }
        }
        const std::size_t device_fds = fds.size();
        if (control_fd >= 0) fds.push_back({control_fd, POLLIN, 0});
        for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
        // An interrupted poll carries on, so a signal does not keep the clients from being served.
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;
        for (std::size_t j = 0; j < device_fds; ++j) {
            if (!(fds[j].revents & POLLIN)) continue;
            UsbDevice& d = devices[owners[j].first];
            // An earlier report in this same loop may have taken the device off the bus.
            if (!d.plugged) continue;
            Testbed::read_node(d.nodes[owners[j].second]);
            take_reports(d, owners[j].second, false);
        }
        serve_clients();
    }
};

Lab::Lab(sim::scenario::Scenario scenario) : impl_(std::make_unique<Impl>()) { impl_->scenario = std::move(scenario); }

// Defined here because unique_ptr needs the complete Impl to destroy it.
Lab::~Lab() = default;

// The log opens first so that the initial plug events reach it, and the control socket opens last
// so that clients meet devices already in place. After a failure, the destructor of Impl cleans up
// whatever was set up.
Status Lab::start() {
    Impl& m = *impl_;
    if (m.scenario.log) {
        m.log = std::fopen(m.scenario.log->c_str(), "w");
        if (!m.log) return Error("cannot write the log " + m.scenario.log->string() + ": " + std::strerror(errno));
    }
    if (auto s = m.testbed.create(); !s) return s;
    if (auto s = m.build_devices(); !s) return s;
    for (std::size_t i = 0; i < m.devices.size(); ++i)
        if (m.scenario.devices[i].plugged)
            if (auto s = m.plug_device(m.devices[i]); !s)
                return std::move(s).error().context("plug " + m.scenario.devices[i].name);
    return m.open_control();
}

std::string Lab::execute(const std::string& line) { return impl_->execute(line); }

Result<int> Lab::run(const std::vector<std::string>& argv) {
    Impl& m = *impl_;
    if (argv.empty()) return Error("no command to run");
    const std::string root_dir = m.testbed.root_dir();

    // The finished list reads, for example, "libasan.so.8:libumockdev-preload.so.0" followed by
    // any value inherited from the environment.
    std::string preload;
    for (const auto& runtime : sanitizer_runtimes(program_file(argv[0]))) preload += runtime + ":";
    preload += "libumockdev-preload.so.0";
    if (const char* old = getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;

    // Tells whether exec worked. Close-on-exec shuts the child's end on success, so the parent
    // reads nothing; on failure the child writes its errno.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno));
    const pid_t pid = fork();
    if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        close(report[0]);
        setenv("UMOCKDEV_DIR", root_dir.c_str(), 1);
        setenv("LD_PRELOAD", preload.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        const int e = errno;
        (void)!write(report[1], &e, sizeof e);
        // _exit skips destructors and stdio buffers copied from the parent, which would otherwise
        // unlink the control socket or write buffered output twice.
        _exit(127);
    }
    // Without this the parent would hold a write end itself, and the read below would never see
    // the end of the pipe after a successful exec.
    close(report[1]);
    int exec_errno = 0;
    const bool failed = read(report[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
    close(report[0]);
    if (failed) {
        waitpid(pid, nullptr, 0);
        return Error("cannot run " + argv[0] + ": " + std::strerror(exec_errno));
    }
    // Set before the handlers are installed, so the first signal they catch has a child to go to.
    g_child_pid = pid;
    struct sigaction sa{};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    // Timeline times count from here, after the program has started.
    m.started = SteadyClock::now();
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            g_child_pid = 0;
            // A child killed by a signal yields the shell's convention: SIGTERM, 15, gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Waiting at most 2 ms keeps the timeline, bootloaders and periodic input moving while the
        // host is silent. Output comes last in the turn, so a device plugged in by the steps
        // before it can send at once.
        m.poll_once(2);
        const auto now = SteadyClock::now();
        m.run_timeline(now);
        m.follow_bootloaders(now);
        m.pump_output(now);
    }
}

} // namespace tessard::devlab
