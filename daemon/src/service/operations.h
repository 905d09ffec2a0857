// The update and firmware operations behind DaemonService, and the cells they share with it.
//
// The service hands each of these calls to the UpdateOperations and FirmwareOperations objects
// it was built with: the release areas (update_ops.h, firmware_ops.h), or the answers of a build
// without that machinery (no_operations.h).
#pragma once

#include "base/poisonable_lock.h"
#include "daemon/src/rpc/tessard_service.h"
#include "proto/tessard.pb.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessard::service {

class DaemonService;

inline constexpr std::string_view kNothingStagedError = "no update staged \u2014 run DownloadUpdate first";
inline constexpr std::string_view kStagedGoneError = "staged update no longer on disk \u2014 download again";

// The verified update package that DownloadUpdate left behind, with the digest it was verified
// against, so the two are set, replaced and taken together. A package staged by its path alone
// has no digest: it is not checked again.
struct StagedPackage {
    StagedPackage(std::filesystem::path path, std::optional<std::string> sha256 = std::nullopt)
        : path(std::move(path)), sha256(std::move(sha256)) {}

    std::filesystem::path path;
    std::optional<std::string> sha256;
};

// Shared cells: a stream or a blocking task may keep one after its call. FlashingModel is the
// model this service last sent into update mode.
using StagedUpdate = PoisonableMutex<std::optional<StagedPackage>>;
using FlashingModel = PoisonableMutex<std::optional<std::string>>;

// CheckForUpdate, StartUpdate, DownloadUpdate and ApplyUpdate. Each member gets the service for
// its shared cells (staged_update()) and its blocking pool.
class UpdateOperations {
public:
    virtual ~UpdateOperations() = default;
    virtual rpc::Unary<v1::UpdateStatus>
    check_for_update(DaemonService& service, rpc::CallRequest<v1::CheckForUpdateRequest> request) = 0;
    virtual rpc::Streaming<v1::UpdateProgress>
    start_update(DaemonService& service, rpc::CallRequest<v1::StartUpdateRequest> request) = 0;
    virtual rpc::Streaming<v1::UpdateProgress>
    download_update(DaemonService& service, rpc::CallRequest<v1::StartUpdateRequest> request) = 0;
    virtual rpc::Unary<v1::CommandReply> apply_update(DaemonService& service,
                                                      rpc::CallRequest<v1::ApplyUpdateRequest> request) = 0;
};

// CheckDeviceFirmware and StartDeviceFirmwareUpdate, the same way.
class FirmwareOperations {
public:
    virtual ~FirmwareOperations() = default;
    virtual rpc::Unary<v1::FirmwareStatusReply>
    check_device_firmware(DaemonService& service, rpc::CallRequest<v1::FirmwareStatusRequest> request) = 0;
    virtual rpc::Streaming<v1::FirmwareProgress>
    start_device_firmware_update(DaemonService& service,
                                 rpc::CallRequest<v1::StartDeviceFirmwareUpdateRequest> request) = 0;
};

} // namespace tessard::service
