// The application update operations: CheckForUpdate, the StartUpdate and DownloadUpdate progress
// streams, and ApplyUpdate with the hand-off to the updater.
//
//   ServiceBackends b;  ...
//   b.updates = make_update_operations();
//
// The streams are pull-driven: the work after an item runs only when the transport asks for the
// next one, so the updater is started when the item after VERIFYING is asked for and the exit is
// armed when the request after APPLYING arrives. Every failure is exactly one ERROR item with
// fraction 0.0, then the end. The download runs on a thread of its own; a dropped stream leaves
// it running to its end, its fractions and result discarded. The real download refuses a package
// past ota::kMaxUpdatePackageBytes ("Download/verify failed: download larger than 1 GiB"), so a
// dropped stream's download ends there too, its partial file removed.
//
// DownloadUpdate empties `staged_update` when it starts and stores the package in it when the
// package is verified, its path and verified digest together; ApplyUpdate hashes the
// package again from the descriptor it then unpacks, so a package replaced on disk since its
// verification (by a later download that failed, say) is refused ("apply failed: sha256
// mismatch: ..."). Downloads never write a package in place: each writes a file of its own and
// renames it over the package path, so the descriptor's bytes cannot change under ApplyUpdate.
#pragma once

#include "base/result.h"
#include "daemon/src/ota/download.h"
#include "daemon/src/ota/manifest.h"
#include "daemon/src/ota/update_check.h"
#include "daemon/src/service/operations.h"
#include "daemon/src/service/stream_helpers.h"

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessard::service {

// The item texts; "…" and "—" are single characters.
inline constexpr std::string_view kCheckingText = "Checking for updates\u2026";
inline constexpr std::string_view kDownloadingText = "Downloading\u2026";
inline constexpr std::string_view kVerifiedText = "Verified signature";
inline constexpr std::string_view kApplyingText = "Applying update \u2014 restarting\u2026";
inline constexpr std::string_view kReadyText = "Update downloaded \u2014 ready to install";
inline constexpr std::string_view kUpToDateText = "Already up to date";
inline constexpr std::string_view kNoPackageText = "No package for this platform";

// What the operations call. The defaults are the real steps; tests replace them.
struct UpdateBackend {
    std::function<Result<ota::UpdateStatus>()> check_for_update;
    std::function<Result<ota::Manifest>()> fetch_manifest;
    std::function<bool(std::string_view)> is_newer_version;
    std::function<Result<std::filesystem::path>()> staging_zip_path;
    // Blocking; called on the download thread.
    std::function<Status(const ota::Artifact&, const std::filesystem::path&, const ota::ProgressSink&)>
        download;
    // Blocking; the package and its verified digest (none: not checked again).
    std::function<Status(const std::filesystem::path&, const std::optional<std::string>&)> spawn_updater;
    // Ends the process 1.5 s from now (delayed_exit).
    std::function<void(const asio::any_io_executor&)> arm_exit;

    static UpdateBackend real();
};

using UpdateItemStream = rpc::ItemStream<v1::UpdateProgress>;

// The two stream bodies. `blocking` runs the manifest fetch and the unpacking.
std::unique_ptr<UpdateItemStream> start_update_stream(std::shared_ptr<const UpdateBackend> backend,
                                                      asio::any_io_executor blocking);
std::unique_ptr<UpdateItemStream> download_update_stream(std::shared_ptr<StagedUpdate> staged,
                                                         std::shared_ptr<const UpdateBackend> backend,
                                                         asio::any_io_executor blocking);

// ApplyUpdate's steps up to the hand-off, blocking: take the staged package out of the cell,
// check it is on disk, hand it over with its digest. ok, or the reply's error text ("no update
// staged — run DownloadUpdate first", "staged update no longer on disk — download again",
// "apply failed: {e}").
v1::CommandReply apply_staged_update(StagedUpdate& staged, const UpdateBackend& backend);

class ReleaseUpdateOperations final : public UpdateOperations {
public:
    explicit ReleaseUpdateOperations(UpdateBackend backend = UpdateBackend::real());

    TESSARD_UPDATE_CALLS(TESSARD_AREA_OVERRIDE)

private:
    std::shared_ptr<const UpdateBackend> backend_;
};

std::shared_ptr<UpdateOperations> make_update_operations(UpdateBackend backend = UpdateBackend::real());

} // namespace tessard::service
