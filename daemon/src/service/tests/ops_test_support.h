// A DaemonService over an in-memory device table, a command channel whose receiving end the test
// holds, a temporary profile folder and a captured log; operations run to completion on a
// private io_context.
#pragma once

#include "base/channel.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/service/daemon_service.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace tessard::service::testing {

// A call's request as the route table hands it on: the message, no metadata.
template <class Req>
rpc::CallRequest<Req> req(Req m) {
    return rpc::CallRequest<Req>{std::move(m), {}};
}

inline v1::ProfileRef profile_ref(const std::string& model_id, const std::string& name) {
    v1::ProfileRef r;
    r.set_model_id(model_id);
    r.set_name(name);
    return r;
}

inline std::filesystem::path make_temp_dir(const std::string& tag) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               ("tessard-" + tag + "-" + std::to_string(rd()) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// The loop run_await runs on: one per thread, kept until the process ends. The pool thread that
// resumed an awaitable there may still be finishing its post when run() returns, so a loop must
// outlive the call, the thread that made the call, and the fixture's pool.
inline asio::io_context& run_await_loop() {
    static std::mutex mutex;
    static std::list<asio::io_context> loops;
    thread_local asio::io_context* mine = nullptr;
    if (!mine) {
        std::lock_guard lock(mutex);
        mine = &loops.emplace_back();
    }
    return *mine;
}

// Runs one awaitable to its end. The work guard keeps the loop running while the awaitable waits
// on another executor (the blocking pool).
inline void run_await_void(asio::awaitable<void> aw) {
    asio::io_context& io = run_await_loop();
    io.restart();
    auto guard = asio::make_work_guard(io);
    std::exception_ptr error;
    asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
        error = e;
        guard.reset();
    });
    io.run();
    if (error) std::rethrow_exception(error);
}

// Runs one awaitable to its end and gives its result. Every result type goes through the one
// spawn above: a spawn per type would instantiate most of asio's coroutine machinery again each
// time, a large share of these tests' compile time.
template <class T>
T run_await(asio::awaitable<T> aw) {
    std::optional<T> result;
    run_await_void([](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
    }(std::move(aw), result));
    return std::move(*result);
}

template <class Rep>
Rep reply_of(const rpc::UnaryOutcome<Rep>& outcome) {
    if (auto* s = std::get_if<rpc::GrpcStatus>(&outcome)) {
        ADD_FAILURE() << "unexpected status " << s->code << " " << s->message;
        return Rep{};
    }
    return std::get<rpc::CallReply<Rep>>(outcome).message;
}

template <class Rep>
rpc::GrpcStatus status_of(const rpc::UnaryOutcome<Rep>& outcome) {
    if (auto* s = std::get_if<rpc::GrpcStatus>(&outcome)) return *s;
    ADD_FAILURE() << "expected a status, got a reply";
    return {};
}

// Every element of a finite stream, the end included (StreamEnd or a status).
template <class T>
std::vector<rpc::StreamItem<T>> drain(rpc::ItemStream<T>& stream, std::size_t limit = 16) {
    std::vector<rpc::StreamItem<T>> out;
    while (out.size() < limit) {
        out.push_back(run_await(stream.next()));
        if (!std::holds_alternative<T>(out.back())) break;
    }
    return out;
}

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override { build(); }
    void TearDown() override {
        service_.reset();
        pool_.join();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Rebuilds the service; `adjust` may change the deps first.
    template <class F = void (*)(DaemonServiceDeps&)>
    void build(F adjust = [](DaemonServiceDeps&) {}) {
        auto [tx, rx] = make_channel<device::DeviceCommand>();
        rx_.emplace(std::move(rx));
        DaemonServiceDeps deps(devices_, std::move(tx), pool_.get_executor());
        deps.profiles = device::ProfileStore(root_ / "profiles");
        deps.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex_);
            log_.emplace_back(line);
        };
        adjust(deps);
        service_ = std::make_shared<DaemonService>(std::move(deps));
    }

    std::vector<device::DeviceCommand> queued() {
        std::vector<device::DeviceCommand> out;
        if (!rx_) return out;
        for (;;) {
            auto r = rx_->try_recv();
            auto* c = std::get_if<device::DeviceCommand>(&r);
            if (!c) break;
            out.push_back(std::move(*c));
        }
        return out;
    }

    std::vector<std::string> logged() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    // Puts a snapshot of `model_id` into the table under the write lock, as the supervisor
    // would, after `fill` has adjusted it.
    template <class F = void (*)(device::DeviceSnapshot&)>
    void put_snapshot(const std::string& model_id, bool connected = true, F fill = [](device::DeviceSnapshot&) {}) {
        auto model = device::find_model(model_id);
        device::DeviceSnapshot s;
        if (model) s = device::DeviceSnapshot::from_model(*model);
        s.model_id = model_id;
        s.connected = connected;
        fill(s);
        auto w = devices_->write();
        ++w->generation;
        w->devices[model_id] = std::move(s);
    }

    std::filesystem::path root_ = make_temp_dir("ops");
    std::shared_ptr<device::LiveDevices> devices_ = std::make_shared<device::LiveDevices>();
    asio::thread_pool pool_{2};
    std::optional<device::CommandReceiver> rx_;
    std::shared_ptr<DaemonService> service_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

} // namespace tessard::service::testing
