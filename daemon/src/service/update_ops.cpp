/*
 * Carries out the release update calls: checking, downloading with or without an immediate
 * hand-off, and applying a package staged earlier. A stream is a small state machine in which each
 * request for an item performs one step, so side effects wait until the client asks again. Network
 * and hand-off work runs on the blocking executor, while the steps themselves are coroutines.
 * DownloadUpdate leaves its verified package in the shared staged cell and ApplyUpdate takes it
 * out; StartUpdate bypasses the cell. The exit is armed only after the updater was spawned
 * successfully.
 */
#include "daemon/src/service/update_ops.h"

#include "daemon/src/ota/handoff.h"
#include "daemon/src/ota/locations.h"
#include "daemon/src/ota/manifest_fetch.h"
#include "daemon/src/ota/version.h"
#include "daemon/src/service/blocking_pool.h"
#include "daemon/src/service/daemon_service.h"
#include "daemon/src/service/download_phase.h"
#include "daemon/src/service/long_operation.h"
#include "daemon/src/service/shutdown.h"

#include <asio/this_coro.hpp>

#include <system_error>
#include <utility>

namespace tessard::service {

namespace fs = std::filesystem;
namespace pb = tessard::v1;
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
    // The size bound is fixed here, so callers pass only the artifact, the destination and the
    // progress sink.
    b.download = [](const ota::Artifact& a, const fs::path& dest, const ota::ProgressSink& progress) {
        return ota::download_verified(a, dest, ota::kMaxUpdatePackageBytes, progress);
    };
    b.spawn_updater = [](const fs::path& package, const std::optional<std::string>& sha) {
        return ota::spawn_updater(package, sha);
    };
    b.arm_exit = [](const asio::any_io_executor& ex) { delayed_exit(ex); };
    return b;
}

namespace {

using Stage = pb::UpdateProgress;

// The steps of StartUpdate (kind start) and DownloadUpdate (kind download).
class UpdateSteps {
public:
    enum class Kind { start, download };

    UpdateSteps(Kind kind, std::shared_ptr<const UpdateBackend> backend, asio::any_io_executor blocking,
                std::shared_ptr<StagedUpdate> staged)
        : kind_(kind), backend_(std::move(backend)), blocking_(std::move(blocking)),
          staged_(std::move(staged)) {}

    // True only while a download is under way and has something to deliver; every other step does
    // its work when next() is called.
    bool ready() const { return step_ == Step::downloading && download_.ready(); }

    asio::awaitable<StreamItem<pb::UpdateProgress>> next() {
        switch (step_) {
            case Step::begin:
                // A failed or abandoned download leaves nothing staged.
                if (kind_ == Kind::download)
                    if (auto cell = staged_->lock()) *cell = std::nullopt;
                step_ = Step::check;
                co_return progress_item(Stage::CHECKING, 0.0, kCheckingText);
            case Step::check: co_return co_await check_and_start();
            case Step::downloading: co_return co_await next_download_item();
            case Step::after_verify: co_return co_await after_verify();
            case Step::arm_exit:
                // Set before the exit is armed, so another request finds the stream finished and
                // cannot arm it twice. This step runs on the request after APPLYING, which means
                // that item was already returned.
                step_ = Step::done;
                {
                    asio::any_io_executor ex = co_await asio::this_coro::executor;
                    backend_->arm_exit(ex);
                }
                co_return StreamEnd{};
            case Step::done: break;
        }
        co_return StreamEnd{};
    }

private:
    enum class Step { begin, check, downloading, after_verify, arm_exit, done };

    // Ends the stream: the error item is the last one, and the next request gets the end.
    StreamItem<pb::UpdateProgress> fail(std::string_view message) {
        step_ = Step::done;
        return error_item(message);
    }

    asio::awaitable<StreamItem<pb::UpdateProgress>> check_and_start() {
        // The job owns its own reference to the backend, so the functions it calls stay alive even
        // if the stream is dropped meanwhile.
        auto backend = backend_;
        auto fetch = [backend] { return backend->fetch_manifest(); };
        auto op = run_blocking(blocking_, std::move(fetch));
        Result<ota::Manifest> manifest = co_await std::move(op);
        if (!manifest) co_return fail("Check failed: " + manifest.error().message());
        // Checked before the platform's package, so a manifest that is not newer answers "up to
        // date" even when it has no package for this platform.
        if (!backend_->is_newer_version(manifest->version)) co_return fail(kUpToDateText);
        const ota::Artifact* artifact = manifest->platform_artifact();
        if (!artifact) co_return fail(kNoPackageText);
        // Copied out because the manifest is local to this coroutine, while the artifact is needed
        // again for the download and the hand-off.
        artifact_ = *artifact;
        auto path = backend_->staging_zip_path();
        if (!path) co_return fail(path.error().message());
        package_ = *path;

        step_ = Step::downloading;
        co_return download_.start(backend_, artifact_, package_);
    }

    asio::awaitable<StreamItem<pb::UpdateProgress>> next_download_item() {
        auto got = co_await download_.next();
        // The first alternative is a progress item to pass on, and the step stays at downloading.
        // The second is the final result of the download, which ends this phase.
        if (got.index() == 0) co_return std::move(std::get<0>(got));
        if (const Status& verified = std::get<1>(got); !verified) co_return fail(verified.error().message());
        step_ = Step::after_verify;
        co_return progress_item(Stage::VERIFYING, 1.0, kVerifiedText);
    }

    asio::awaitable<StreamItem<pb::UpdateProgress>> after_verify() {
        if (kind_ == Kind::download) {
            // The manifest's hash is stored with the path so that the hand-off can check the file
            // again when it is applied later. A cell that cannot be locked is skipped and READY is
            // still sent.
            if (auto cell = staged_->lock()) *cell = StagedPackage(package_, artifact_.sha256);
            step_ = Step::done;
            co_return progress_item(Stage::READY, 1.0, kReadyText);
        }
        auto backend = backend_;
        // Path and hash are captured by value, so the job does not depend on the stream's members.
        auto spawn = [backend, package = package_, sha = artifact_.sha256] {
            return backend->spawn_updater(package, sha);
        };
        auto op = run_blocking(blocking_, std::move(spawn));
        Status spawned = co_await std::move(op);
        // A failed hand-off never reaches the arm_exit step, so the daemon keeps running.
        if (!spawned) co_return fail("Apply failed: " + spawned.error().message());
        step_ = Step::arm_exit;
        co_return progress_item(Stage::APPLYING, 1.0, kApplyingText);
    }

    Kind kind_;
    std::shared_ptr<const UpdateBackend> backend_;
    asio::any_io_executor blocking_;
    std::shared_ptr<StagedUpdate> staged_;

    Step step_ = Step::begin;
    // This and the path below are filled in by check_and_start() and are meaningful only from the
    // downloading step on.
    ota::Artifact artifact_;
    fs::path package_;
    DownloadPhase<pb::UpdateProgress, Status> download_{kDownloadingText, "Download/verify failed: "};
};

std::unique_ptr<UpdateItemStream> update_stream(UpdateSteps::Kind kind,
                                                std::shared_ptr<const UpdateBackend> backend,
                                                asio::any_io_executor blocking,
                                                std::shared_ptr<StagedUpdate> staged) {
    auto steps =
        std::make_shared<UpdateSteps>(kind, std::move(backend), std::move(blocking), std::move(staged));
    return std::make_unique<SharedStateStream<pb::UpdateProgress, UpdateSteps>>(std::move(steps));
}

} // namespace

std::unique_ptr<UpdateItemStream> start_update_stream(std::shared_ptr<const UpdateBackend> backend,
                                                      asio::any_io_executor blocking) {
    // No cell is needed: the steps touch it only for the download kind.
    return update_stream(UpdateSteps::Kind::start, std::move(backend), std::move(blocking), nullptr);
}

std::unique_ptr<UpdateItemStream> download_update_stream(std::shared_ptr<StagedUpdate> staged,
                                                         std::shared_ptr<const UpdateBackend> backend,
                                                         asio::any_io_executor blocking) {
    return update_stream(UpdateSteps::Kind::download, std::move(backend), std::move(blocking),
                         std::move(staged));
}

// Blocks while the updater is spawned, so the service calls it through the blocking executor.
pb::CommandReply apply_staged_update(StagedUpdate& staged, const UpdateBackend& backend) {
    std::optional<StagedPackage> package;
    // Taken out under the lock, which is released before the slow part. Two calls at once
    // therefore cannot hand over the same package, and after a failure the package must be
    // downloaded again.
    if (auto cell = staged.lock()) package = std::exchange(*cell, std::nullopt);
    if (!package) return command_reply(false, kNothingStagedError);
    std::error_code ec;
    (void)fs::status(package->path, ec);
    // A lookup that reports an error is answered as a package that is gone.
    if (ec) return command_reply(false, kStagedGoneError);
    if (Status s = backend.spawn_updater(package->path, package->sha256); !s)
        return command_reply(false, "apply failed: " + s.error().message());
    return command_reply(true);
}

ReleaseUpdateOperations::ReleaseUpdateOperations(UpdateBackend backend)
    : backend_(std::make_shared<const UpdateBackend>(std::move(backend))) {}

rpc::Unary<pb::UpdateStatus>
ReleaseUpdateOperations::check_for_update(DaemonService& service,
                                          rpc::CallRequest<pb::CheckForUpdateRequest>) {
    auto backend = backend_;
    auto check = [backend] { return backend->check_for_update(); };
    auto op = run_blocking(service.blocking_executor(), std::move(check));
    Result<ota::UpdateStatus> r = co_await std::move(op);
    // A failed check is reported as a gRPC status, not as a reply saying that no update is
    // available.
    if (!r) co_return rpc::GrpcStatus{rpc::kUnavailable, ota::update_check_failure_text(r.error()), {}};
    pb::UpdateStatus status;
    status.set_available(r->available);
    status.set_current_version(r->current_version);
    status.set_latest_version(r->latest_version);
    for (const auto& line : r->changelog) status.add_changelog(line);
    co_return rpc::CallReply<pb::UpdateStatus>{std::move(status), {}};
}

rpc::Streaming<pb::UpdateProgress>
ReleaseUpdateOperations::start_update(DaemonService& service, rpc::CallRequest<pb::StartUpdateRequest>) {
    co_return rpc::StreamReply<pb::UpdateProgress>{start_update_stream(backend_, service.blocking_executor()),
                                                   {}};
}

rpc::Streaming<pb::UpdateProgress>
ReleaseUpdateOperations::download_update(DaemonService& service, rpc::CallRequest<pb::StartUpdateRequest>) {
    co_return rpc::StreamReply<pb::UpdateProgress>{
        download_update_stream(service.staged_update(), backend_, service.blocking_executor()), {}};
}

rpc::Unary<pb::CommandReply> ReleaseUpdateOperations::apply_update(DaemonService& service,
                                                                   rpc::CallRequest<pb::ApplyUpdateRequest>) {
    // The job holds its own references to the backend and the cell for as long as it runs.
    auto backend = backend_;
    auto staged = service.staged_update();
    auto apply = [backend, staged] { return apply_staged_update(*staged, *backend); };
    auto op = run_blocking(service.blocking_executor(), std::move(apply));
    pb::CommandReply reply = co_await std::move(op);
    // A refused or failed hand-off returns its error in the reply and leaves the exit unarmed.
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
