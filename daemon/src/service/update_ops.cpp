#include "daemon/src/service/update_ops.h"

#include "daemon/src/ota/handoff.h"
#include "daemon/src/ota/locations.h"
#include "daemon/src/ota/manifest_fetch.h"
#include "daemon/src/ota/version.h"
#include "daemon/src/service/blocking_pool.h"
#include "daemon/src/service/shutdown.h"

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

namespace tessard::service {

namespace fs = std::filesystem;
using rpc::StreamEnd;
using rpc::StreamItem;

UpdateBackend UpdateBackend::real() {
    UpdateBackend b;
    // Fetches have no time-out: the exit does not wait for them.
    b.check_for_update = [] {
        BlockingPool::release_exit_hold();
        return ota::check_for_update();
    };
    b.fetch_manifest = [] {
        BlockingPool::release_exit_hold();
        return ota::fetch_manifest();
    };
    b.is_newer_version = [](std::string_view v) { return ota::is_newer_version(v); };
    b.staging_zip_path = [] { return ota::staging_zip_path(); };
    b.download = [](const ota::Artifact& a, const fs::path& dest, const ota::ProgressSink& progress) {
        return ota::download_verified(a, dest, progress);
    };
    b.spawn_updater = [](const fs::path& package, const std::optional<std::string>& sha) {
        return ota::spawn_updater(package, sha);
    };
    b.arm_exit = [](const asio::any_io_executor& ex) { delayed_exit(ex); };
    return b;
}

void StagedDigest::set(const fs::path& package, std::string sha256) {
    std::lock_guard lock(mutex_);
    value_.emplace(package, std::move(sha256));
}

void StagedDigest::clear() {
    std::lock_guard lock(mutex_);
    value_.reset();
}

std::optional<std::string> StagedDigest::take(const fs::path& package) {
    std::lock_guard lock(mutex_);
    if (!value_ || value_->first != package) return std::nullopt;
    std::string sha = std::move(value_->second);
    value_.reset();
    return sha;
}

namespace {

// Runs `work` on the pool and resumes the awaiting coroutine on its own executor with the result
// (an exception comes back as an exception). Not a coroutine itself: a lambda handed by value to
// a coroutine is destroyed twice by this compiler, so the work travels inside the handler.
template <class R, class F>
auto blocking_call(const asio::any_io_executor& pool, F work) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
        [pool](auto handler, F w) {
            auto resume = asio::get_associated_executor(handler);
            asio::post(pool, [handler = std::move(handler), w = std::move(w), resume]() mutable {
                std::optional<R> r;
                std::exception_ptr e;
                try {
                    r.emplace(w());
                } catch (...) {
                    e = std::current_exception();
                }
                asio::post(resume, [handler = std::move(handler), e, r = std::move(r)]() mutable {
                    std::move(handler)(e, std::move(r));
                });
            });
        },
        asio::use_awaitable, std::move(work));
}

using Stage = pb::UpdateProgress;

pb::UpdateProgress error_item(std::string_view message) { return progress_item(Stage::ERROR, 0.0, message); }

// What the download thread hands to the stream: fractions in order, then its outcome. Unbounded:
// the download never waits for the stream.
struct DownloadChannel {
    std::mutex mutex;
    std::deque<double> fractions;
    bool closed = false;
    std::optional<Status> result;           // the download's own outcome
    std::optional<std::string> task_failure; // the thread ended abnormally
    std::function<void()> waker;             // set while the stream waits

    void push(double f) {
        std::function<void()> w;
        {
            std::lock_guard lock(mutex);
            fractions.push_back(f);
            w = std::exchange(waker, {});
        }
        if (w) w();
    }
    void finish(std::optional<Status> r, std::optional<std::string> failure) {
        std::function<void()> w;
        {
            std::lock_guard lock(mutex);
            result = std::move(r);
            task_failure = std::move(failure);
            closed = true;
            w = std::exchange(waker, {});
        }
        if (w) w();
    }
};

void start_download_task(std::shared_ptr<const UpdateBackend> backend, ota::Artifact artifact, fs::path dest,
                         std::shared_ptr<DownloadChannel> channel) {
    std::thread([backend = std::move(backend), artifact = std::move(artifact), dest = std::move(dest),
                 channel = std::move(channel)] {
        try {
            Status s = backend->download(artifact, dest, [&](double f) { channel->push(f); });
            channel->finish(std::move(s), std::nullopt);
        } catch (const std::exception& e) {
            channel->finish(std::nullopt, std::string("download task failed: ") + e.what());
        } catch (...) {
            channel->finish(std::nullopt, std::string("download task failed"));
        }
    }).detach();
}

class UpdateStream final : public UpdateItemStream {
public:
    enum class Kind { start, download };

    UpdateStream(Kind kind, std::shared_ptr<const UpdateBackend> backend, asio::any_io_executor blocking,
                 std::shared_ptr<StagedUpdate> staged, std::shared_ptr<StagedDigest> digest)
        : kind_(kind), backend_(std::move(backend)), blocking_(std::move(blocking)), staged_(std::move(staged)),
          digest_(std::move(digest)) {}

    ~UpdateStream() override {
        if (channel_) {
            std::lock_guard lock(channel_->mutex);
            channel_->waker = nullptr;
        }
        if (timer_) timer_->cancel();
    }

    bool ready() const override {
        if (step_ != Step::downloading || !channel_) return false;
        std::lock_guard lock(channel_->mutex);
        return !channel_->fractions.empty();
    }

    asio::awaitable<StreamItem<pb::UpdateProgress>> next() override {
        switch (step_) {
        case Step::begin:
            if (kind_ == Kind::download) {
                // A failed or abandoned download leaves nothing staged.
                if (auto cell = staged_->lock()) *cell = std::nullopt;
                digest_->clear();
            }
            step_ = Step::check;
            co_return progress_item(Stage::CHECKING, 0.0, kCheckingText);
        case Step::check:
            co_return co_await check_and_start();
        case Step::downloading:
            co_return co_await next_download_item();
        case Step::after_verify:
            co_return co_await after_verify();
        case Step::arm_exit:
            step_ = Step::done;
            {
                asio::any_io_executor ex = co_await asio::this_coro::executor;
                backend_->arm_exit(ex);
            }
            co_return StreamEnd{};
        case Step::done:
            break;
        }
        co_return StreamEnd{};
    }

private:
    enum class Step { begin, check, downloading, after_verify, arm_exit, done };

    StreamItem<pb::UpdateProgress> fail(std::string_view message) {
        step_ = Step::done;
        return error_item(message);
    }

    asio::awaitable<StreamItem<pb::UpdateProgress>> check_and_start() {
        auto backend = backend_;
        // The work is named, not a temporary: this compiler destroys temporaries of an awaited
        // expression twice when they have destructors.
        auto work = [backend] { return backend->fetch_manifest(); };
        auto op = blocking_call<Result<ota::Manifest>>(blocking_, std::move(work));
        auto fetched = co_await std::move(op);
        Result<ota::Manifest>& manifest = *fetched;
        if (!manifest) co_return fail("Check failed: " + manifest.error().message());
        if (!backend_->is_newer_version(manifest->version)) co_return fail(kUpToDateText);
        const ota::Artifact* artifact = manifest->platform_artifact();
        if (!artifact) co_return fail(kNoPackageText);
        artifact_ = *artifact;
        auto path = backend_->staging_zip_path();
        if (!path) co_return fail(path.error().message());
        package_ = *path;

        channel_ = std::make_shared<DownloadChannel>();
        start_download_task(backend_, artifact_, package_, channel_);
        step_ = Step::downloading;
        co_return progress_item(Stage::DOWNLOADING, 0.0, kDownloadingText);
    }

    asio::awaitable<StreamItem<pb::UpdateProgress>> next_download_item() {
        if (!timer_) timer_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        for (;;) {
            {
                std::lock_guard lock(channel_->mutex);
                if (!channel_->fractions.empty()) {
                    double f = channel_->fractions.front();
                    channel_->fractions.pop_front();
                    co_return progress_item(Stage::DOWNLOADING, f, kDownloadingText);
                }
                if (channel_->closed) break;
                std::weak_ptr<asio::steady_timer> weak = timer_;
                asio::any_io_executor ex = timer_->get_executor();
                channel_->waker = [weak, ex] {
                    asio::post(ex, [weak] {
                        if (auto t = weak.lock()) t->cancel();
                    });
                };
            }
            // Woken by the download thread; the time-out only bounds a wake-up lost to a race.
            timer_->expires_after(std::chrono::milliseconds(200));
            std::error_code ec;
            co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                throw std::system_error(asio::error::operation_aborted);
        }
        std::optional<Status> result;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(channel_->mutex);
            result = std::move(channel_->result);
            failure = std::move(channel_->task_failure);
        }
        if (!result) co_return fail("Internal error: " + failure.value_or("download task ended without a result"));
        if (!*result) co_return fail("Download/verify failed: " + result->error().message());
        step_ = Step::after_verify;
        co_return progress_item(Stage::VERIFYING, 1.0, kVerifiedText);
    }

    asio::awaitable<StreamItem<pb::UpdateProgress>> after_verify() {
        if (kind_ == Kind::download) {
            if (auto cell = staged_->lock()) {
                *cell = package_;
                digest_->set(package_, artifact_.sha256);
            }
            step_ = Step::done;
            co_return progress_item(Stage::READY, 1.0, kReadyText);
        }
        auto backend = backend_;
        fs::path package = package_;
        std::string sha = artifact_.sha256;
        auto work = [backend, package, sha] { return backend->spawn_updater(package, sha); };
        auto op = blocking_call<Status>(blocking_, std::move(work));
        auto spawned = co_await std::move(op);
        if (!*spawned) co_return fail("Apply failed: " + spawned->error().message());
        step_ = Step::arm_exit;
        co_return progress_item(Stage::APPLYING, 1.0, kApplyingText);
    }

    Kind kind_;
    std::shared_ptr<const UpdateBackend> backend_;
    asio::any_io_executor blocking_;
    std::shared_ptr<StagedUpdate> staged_;
    std::shared_ptr<StagedDigest> digest_;

    Step step_ = Step::begin;
    ota::Artifact artifact_;
    fs::path package_;
    std::shared_ptr<DownloadChannel> channel_;
    std::shared_ptr<asio::steady_timer> timer_;
};

} // namespace

std::unique_ptr<UpdateItemStream> start_update_stream(std::shared_ptr<const UpdateBackend> backend,
                                                      asio::any_io_executor blocking) {
    return std::make_unique<UpdateStream>(UpdateStream::Kind::start, std::move(backend), std::move(blocking),
                                          nullptr, nullptr);
}

std::unique_ptr<UpdateItemStream> download_update_stream(std::shared_ptr<StagedUpdate> staged,
                                                         std::shared_ptr<StagedDigest> digest,
                                                         std::shared_ptr<const UpdateBackend> backend,
                                                         asio::any_io_executor blocking) {
    return std::make_unique<UpdateStream>(UpdateStream::Kind::download, std::move(backend), std::move(blocking),
                                          std::move(staged), std::move(digest));
}

pb::CommandReply apply_staged_update(StagedUpdate& staged, StagedDigest& digest, const UpdateBackend& backend) {
    pb::CommandReply reply;
    std::optional<fs::path> path;
    if (auto cell = staged.lock()) path = std::exchange(*cell, std::nullopt);
    if (!path) {
        reply.set_ok(false);
        reply.set_error(std::string(kNothingStagedError));
        return reply;
    }
    std::optional<std::string> sha = digest.take(*path);
    std::error_code ec;
    (void)fs::status(*path, ec);
    if (ec) {
        reply.set_ok(false);
        reply.set_error(std::string(kStagedGoneError));
        return reply;
    }
    if (Status s = backend.spawn_updater(*path, sha); !s) {
        reply.set_ok(false);
        reply.set_error("apply failed: " + s.error().message());
        return reply;
    }
    reply.set_ok(true);
    return reply;
}

ReleaseUpdateOperations::ReleaseUpdateOperations(UpdateBackend backend)
    : backend_(std::make_shared<const UpdateBackend>(std::move(backend))) {}

Unary<pb::UpdateStatus> ReleaseUpdateOperations::check_for_update(DaemonService& service,
                                                                 CallRequest<pb::CheckForUpdateRequest>) {
    auto backend = backend_;
    auto work = [backend] { return backend->check_for_update(); };
    auto op = blocking_call<Result<ota::UpdateStatus>>(service.blocking_executor(), std::move(work));
    auto checked = co_await std::move(op);
    Result<ota::UpdateStatus>& r = *checked;
    if (!r) co_return rpc::GrpcStatus{rpc::kUnavailable, ota::update_check_failure_text(r.error()), {}};
    pb::UpdateStatus status;
    status.set_available(r->available);
    status.set_current_version(r->current_version);
    status.set_latest_version(r->latest_version);
    for (const auto& line : r->changelog) status.add_changelog(line);
    co_return rpc::CallReply<pb::UpdateStatus>{std::move(status), {}};
}

Streaming<pb::UpdateProgress> ReleaseUpdateOperations::start_update(DaemonService& service,
                                                                   CallRequest<pb::StartUpdateRequest>) {
    co_return rpc::StreamReply<pb::UpdateProgress>{start_update_stream(backend_, service.blocking_executor()), {}};
}

Streaming<pb::UpdateProgress> ReleaseUpdateOperations::download_update(DaemonService& service,
                                                                      CallRequest<pb::StartUpdateRequest>) {
    co_return rpc::StreamReply<pb::UpdateProgress>{
        download_update_stream(service.staged_update(), digest_, backend_, service.blocking_executor()), {}};
}

Unary<pb::CommandReply> ReleaseUpdateOperations::apply_update(DaemonService& service,
                                                             CallRequest<pb::ApplyUpdateRequest>) {
    auto backend = backend_;
    auto staged = service.staged_update();
    auto digest = digest_;
    auto work = [backend, staged, digest] { return apply_staged_update(*staged, *digest, *backend); };
    auto op = blocking_call<pb::CommandReply>(service.blocking_executor(), std::move(work));
    auto applied = co_await std::move(op);
    pb::CommandReply reply = std::move(*applied);
    if (reply.ok()) {
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        backend_->arm_exit(ex);
    }
    co_return rpc::CallReply<pb::CommandReply>{std::move(reply), {}};
}

std::shared_ptr<UpdateOperations> make_update_operations(UpdateBackend backend) {
    return std::make_shared<ReleaseUpdateOperations>(std::move(backend));
}

} // namespace tessard::service
