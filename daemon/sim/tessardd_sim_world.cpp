/*
 * Builds a simulated HID bus from a parsed scenario and drives it while a supervisor talks to it.
 * Opening a path through the backend wraps the bus's handle, so writes pass through to the device
 * and are then logged with their outcome. Commands from callers, the timeline thread and the
 * control pipe thread all meet in one locked function, which applies them to the shared bus and
 * devices. Creation has to come first, since it fixes the zero time and fills the device lists
 * that commands index; the background threads are started separately and keep that state alive
 * themselves.
 */
#include "daemon/sim/tessardd_sim_world.h"

#include "daemon/sim/scenario/command.h"
#include "daemon/sim/scenario/hex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace tessard::sim {

namespace {

// The write log: one line per write, flushed at once so a test can read it while we run.
class WriteLog {
public:
    // Stamps count from this construction, so a write 1.5 s later is logged as "1.500000". The log
    // takes ownership of the file and closes it on destruction; the clock is only referenced and
    // must outlive it.
    WriteLog(std::FILE* file, Clock& clock) : file_(file), clock_(clock), start_(clock.now()) {}
    ~WriteLog() {
        if (file_) std::fclose(file_);
    }
    void record(const std::string& name, const std::string& path, std::span<const std::uint8_t> report, bool ok,
                bool malformed) {
        const double seconds = std::chrono::duration<double>(clock_.now() - start_).count();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.6f", seconds);
        std::string line = std::string(stamp) + " " + name + " " + path + " " + scenario::hex_text(report);
        // One suffix at most: a report that is both failed and malformed is marked " FAILED" only.
        if (!ok) line += " FAILED";
        else if (malformed) line += " MALFORMED";
        line += '\n';
        // The line is built before the lock is taken, so the mutex covers just the append and
        // flush. Lines from several handles never interleave, though two concurrent ones may land
        // out of stamp order.
        std::lock_guard lock(mutex_);
        std::fputs(line.c_str(), file_);
        std::fflush(file_);
    }

private:
    std::mutex mutex_;
    std::FILE* file_;
    Clock& clock_;
    Clock::time_point start_;
};

// Who is behind a path: the device's name in the log, and the model that judges its reports.
struct Writer {
    // The name logged for a path that belongs to no scenario device.
    std::string name = "?";
    std::shared_ptr<const SimDevice> device;
};

// Shares ownership of the log, so the file stays open while a handle lives, even after the backend
// that opened it is gone.
class LoggedHandle final : public device::HidHandle {
public:
    LoggedHandle(std::unique_ptr<device::HidHandle> inner, std::shared_ptr<WriteLog> log, Writer writer,
                 std::string path)
        : inner_(std::move(inner)), log_(std::move(log)), writer_(std::move(writer)), path_(std::move(path)) {}
    Status write(std::span<const std::uint8_t> report) override {
        auto st = inner_->write(report);
        // Logged after the write because the line needs its result. The report is judged even if
        // the write failed, and without a known device it never counts as malformed. The caller
        // gets the bus's status unchanged.
        log_->record(writer_.name, path_, report, bool(st), writer_.device && writer_.device->malformed(report));
        return st;
    }
    Result<std::size_t> read(std::span<std::uint8_t> buffer, std::int32_t timeout_ms) override {
        return inner_->read(buffer, timeout_ms);
    }

private:
    std::unique_ptr<device::HidHandle> inner_;
    std::shared_ptr<WriteLog> log_;
    Writer writer_;
    std::string path_;
};

// The bus as the supervisor sees it: opened handles log their writes.
class LoggedBackend final : public device::HidBackend {
public:
    LoggedBackend(std::shared_ptr<SimHidBus> bus, std::shared_ptr<WriteLog> log,
                  std::map<std::string, Writer> writer_of_path)
        : bus_(std::move(bus)), log_(std::move(log)), writer_of_path_(std::move(writer_of_path)) {}
    Status init() override { return bus_->init(); }
    Result<std::vector<device::HidDeviceInfo>> enumerate() override { return bus_->enumerate(); }
    Result<std::unique_ptr<device::HidHandle>> open(const std::string& path) override {
        auto h = bus_->open(path);
        // A failed open goes back as it is, and without a log the bare handle is enough.
        if (!h || !log_) return h;
        auto it = writer_of_path_.find(path);
        std::unique_ptr<device::HidHandle> logged = std::make_unique<LoggedHandle>(
            std::move(*h), log_, it == writer_of_path_.end() ? Writer{} : it->second, path);
        return logged;
    }

private:
    std::shared_ptr<SimHidBus> bus_;
    std::shared_ptr<WriteLog> log_;
    std::map<std::string, Writer> writer_of_path_;
};

} // namespace

struct SimWorld::Impl final : scenario::Bench {
    scenario::Scenario scenario;
    // Referenced, not owned: once the detached threads run, the clock must live as long as they
    // do.
    Clock& clock;
    std::shared_ptr<SimHidBus> bus;
    std::shared_ptr<device::HidBackend> backend;
    // Parallel to ids and scenario.devices: index i means the same device in all three, so they
    // must grow together. An index out of range throws from at().
    std::vector<std::shared_ptr<SimDevice>> devices;
    std::vector<DeviceId> ids;
    Clock::time_point start;
    std::mutex command_mutex;

    Impl(scenario::Scenario s, Clock& c) : scenario(std::move(s)), clock(c) {}

    const std::vector<scenario::ScenarioDevice>& entries() const override { return scenario.devices; }
    SimDevice& device(std::size_t i) override { return *devices.at(i); }
    bool plugged(std::size_t i) const override { return bus->plugged(ids.at(i)); }
    Status plug(std::size_t i) override {
        bus->plug(ids.at(i));
        return {};
    }
    Status unplug(std::size_t i) override {
        bus->unplug(ids.at(i));
        return {};
    }
    Status fail_write(unsigned k) override {
        bus->fail_write(k);
        return {};
    }

    // The mutex is held for the whole command, so the timeline, the control pipe and direct
    // callers cannot overlap. A command must not call run() again, as the mutex is not recursive.
    Status run(std::string_view line) {
        std::lock_guard lock(command_mutex);
        auto r = scenario::run_command(*this, line);
        if (!r) return std::move(r).error();
        return {};
    }
};

Result<std::shared_ptr<SimWorld>> SimWorld::create(scenario::Scenario scenario, Clock& clock,
                                                  const device::ProfileStore& profiles) {
    auto impl = std::make_shared<Impl>(std::move(scenario), clock);
    // Profiles are saved before anything else is built; if one fails, those saved before it stay
    // in the store.
    for (const auto& p : impl->scenario.profiles) {
        auto saved = profiles.save(p.model_id, p.name, p.config);
        if (!saved) return std::move(saved).error().context("profile '" + p.name + "' of " + p.model_id);
    }
    impl->bus = std::make_shared<SimHidBus>(clock);
    if (impl->scenario.fail_init) impl->bus->fail_init(*impl->scenario.fail_init);
    // Taken once, before the devices are made, so that they and the timeline share the same zero.
    impl->start = clock.now();
    std::map<std::string, Writer> writer_of_path;
    for (const auto& entry : impl->scenario.devices) {
        auto dev = scenario::make_device(entry, impl->start);
        if (!dev) return std::move(dev).error().context(entry.name);
        auto id = impl->bus->attach(*dev, entry.layout, entry.plugged);
        if (entry.product_given) impl->bus->set_product_string(id, entry.product);
        impl->devices.push_back(std::move(*dev));
        impl->ids.push_back(id);
        // Both paths lead to the same writer, so a write is named alike on either. If the two
        // paths are equal, the second assignment just repeats the first.
        writer_of_path[impl->bus->input_path(id)] = {entry.name, impl->devices.back()};
        writer_of_path[impl->bus->control_path(id)] = {entry.name, impl->devices.back()};
    }
    std::shared_ptr<WriteLog> log;
    if (impl->scenario.log) {
        std::FILE* f = std::fopen(impl->scenario.log->c_str(), "w");
        if (!f) return Error("cannot write " + impl->scenario.log->string() + ": " + std::strerror(errno));
        log = std::make_shared<WriteLog>(f, clock);
    }
    impl->backend = std::make_shared<LoggedBackend>(impl->bus, std::move(log), std::move(writer_of_path));
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<SimWorld>(new SimWorld(std::move(impl)));
}

DeviceId SimWorld::device_id(std::size_t index) const { return impl_->ids.at(index); }

std::size_t SimWorld::device_count() const { return impl_->ids.size(); }

std::shared_ptr<device::HidBackend> SimWorld::backend() const { return impl_->backend; }

SimHidBus& SimWorld::bus() const { return *impl_->bus; }

Status SimWorld::command(std::string_view line) { return impl_->run(line); }

Status SimWorld::start_background() {
    // The threads capture this shared pointer rather than the SimWorld, which may be destroyed
    // while they run. Call this once: each call would start another set of threads.
    auto impl = impl_;
    if (!impl->scenario.timeline.empty()) {
        std::thread([impl] {
            for (const auto& step : impl->scenario.timeline) {
                // Due times are absolute, so slow commands do not add up: steps at 1500 and 2000
                // ms stay 500 ms apart unless the first overruns. A step already past its time
                // runs at once.
                const auto due = impl->start + step.at;
                while (impl->clock.now() < due) impl->clock.sleep(due - impl->clock.now());
                if (auto st = impl->run(step.command); !st)
                    std::fprintf(stderr, "[sim] timeline \"%s\": %s\n", step.command.c_str(),
                                 st.error().message().c_str());
            }
        }).detach();
    }
    if (impl->scenario.control) {
        const auto fifo = *impl->scenario.control;
        std::error_code ec;
        // A leftover file would make mkfifo fail. The error is ignored because a missing file is
        // fine, and a failed removal shows up in mkfifo.
        std::filesystem::remove(fifo, ec);
        // Created before the thread starts, so the pipe exists when this function returns
        // successfully. On failure a timeline thread started above keeps running.
        if (::mkfifo(fifo.c_str(), 0600) != 0)
            return Error("cannot create control pipe " + fifo.string() + ": " + std::strerror(errno));
        std::thread([impl, fifo] {
            for (;;) {
                // Blocks until a writer opens the pipe; its end of input makes us wait for the next.
                int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    if (errno == EINTR) continue;
                    std::fprintf(stderr, "[sim] control pipe: %s\n", std::strerror(errno));
                    return;
                }
                // Fresh for each opening: text left without a final newline when the writers close
                // is dropped.
                std::string pending;
                char buf[4096];
                for (;;) {
                    ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    pending.append(buf, std::size_t(n));
                    // A read may hold several lines or part of one. With "a\nb\nc", "a" and "b"
                    // are run and "c" waits for the next read to complete it.
                    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                        std::string line = pending.substr(0, nl);
                        pending.erase(0, nl + 1);
                        if (line.empty()) continue;
                        if (auto st = impl->run(line); !st)
                            std::fprintf(stderr, "[sim] control: %s\n", st.error().message().c_str());
                    }
                }
                ::close(fd);
            }
        }).detach();
    }
    return {};
}

} // namespace tessard::sim
