// The update and firmware operations behind DaemonService, and the cells they share with it.
//
// The service hands each of these calls to the UpdateOperations and FirmwareOperations objects
// it was built with: the release areas (update_ops.h, firmware_ops.h), or the answers of a build
// without that machinery (no_operations.h).
#pragma once

#include "base/poisonable_lock.h"
#include "daemon/src/rpc/tessard_service.h"
#include "proto/tessard.pb.h"
#include "proto/tessard_calls.h"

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

// One member of an area's operations for a row of proto/tessard_calls.h: the service's operation
// with the service first, for its shared cells and its blocking pool, e.g.
//   virtual rpc::Unary<v1::UpdateStatus>
//   check_for_update(DaemonService& service, rpc::CallRequest<v1::CheckForUpdateRequest> request) = 0;
#define TESSARD_AREA_OPERATION(Name, operation, Request, Reply, shape)                                       \
    virtual ::tessard::rpc::Operation<::tessard::rpc::CallShape::shape, ::tessard::v1::Reply> operation(     \
        ::tessard::service::DaemonService& service,                                                          \
        ::tessard::rpc::CallRequest<::tessard::v1::Request> request) = 0;
// Its override, for a class that carries out an area: TESSARD_UPDATE_CALLS(TESSARD_AREA_OVERRIDE).
#define TESSARD_AREA_OVERRIDE(Name, operation, Request, Reply, shape)                                        \
    ::tessard::rpc::Operation<::tessard::rpc::CallShape::shape, ::tessard::v1::Reply> operation(             \
        ::tessard::service::DaemonService& service,                                                          \
        ::tessard::rpc::CallRequest<::tessard::v1::Request> request) override;

// CheckForUpdate, StartUpdate, DownloadUpdate and ApplyUpdate (TESSARD_UPDATE_CALLS).
class UpdateOperations {
public:
    virtual ~UpdateOperations() = default;
    TESSARD_UPDATE_CALLS(TESSARD_AREA_OPERATION)
};

// CheckDeviceFirmware and StartDeviceFirmwareUpdate (TESSARD_FIRMWARE_CALLS), the same way.
class FirmwareOperations {
public:
    virtual ~FirmwareOperations() = default;
    TESSARD_FIRMWARE_CALLS(TESSARD_AREA_OPERATION)
};

} // namespace tessard::service
