/*
 * Answers the update and firmware calls with refusals, after as much checking as the daemon's
 * shared state allows. Checking for, starting or downloading an update touches no state and fails
 * straight away. Applying one first empties the service's staged-package cell, while the two
 * firmware calls read the live device table and the model catalogue. Depending on the call, a
 * refusal travels as a gRPC status, as an error item in a stream, or as text inside an ordinary
 * reply.
 */
#include "daemon/src/service/no_operations.h"

#include "daemon/src/device/catalogue.h"
#include "daemon/src/service/daemon_service.h"
#include "daemon/src/service/stream_helpers.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tessard::service {

namespace pb = tessard::v1;

namespace {

constexpr std::string_view kNoUpdates = "updates are not available in this build";
constexpr std::string_view kNoFirmware = "firmware updates are not available in this build";

} // namespace

rpc::Unary<pb::UpdateStatus>
NoUpdateOperations::check_for_update(DaemonService&, rpc::CallRequest<pb::CheckForUpdateRequest>) {
    co_return rpc::GrpcStatus{rpc::kUnavailable, "update check failed: " + std::string(kNoUpdates), {}};
}

rpc::Streaming<pb::UpdateProgress>
NoUpdateOperations::start_update(DaemonService&, rpc::CallRequest<pb::StartUpdateRequest>) {
    // The call itself is accepted: a client learns of the failure from the stream's one item, not
    // from the call status.
    co_return rpc::StreamReply<pb::UpdateProgress>{single_item_stream(error_item(kNoUpdates)), {}};
}

rpc::Streaming<pb::UpdateProgress>
NoUpdateOperations::download_update(DaemonService&, rpc::CallRequest<pb::StartUpdateRequest>) {
    co_return rpc::StreamReply<pb::UpdateProgress>{single_item_stream(error_item(kNoUpdates)), {}};
}

rpc::Unary<pb::CommandReply> NoUpdateOperations::apply_update(DaemonService& service,
                                                              rpc::CallRequest<pb::ApplyUpdateRequest>) {
    // Nothing can be staged without the update machinery, but the cell is honoured all the same.
    std::optional<StagedPackage> staged;
    // Taking the package out empties the cell under its lock, so a second call finds nothing
    // staged even though this one fails below. The guard ends with this statement, before the disk
    // is touched. A lock that cannot be had leaves staged empty and gives the nothing-staged
    // reply.
    if (auto cell = service.staged_update()->lock()) staged = std::exchange(*cell, std::nullopt);
    if (!staged) co_return rpc::CallReply<pb::CommandReply>{command_reply(false, kNothingStagedError), {}};
    std::error_code ec;
    (void)std::filesystem::status(staged->path, ec);
    // A missing file sets ec too, so this covers both a deleted package and a path that cannot be
    // examined.
    if (ec) co_return rpc::CallReply<pb::CommandReply>{command_reply(false, kStagedGoneError), {}};
    co_return rpc::CallReply<pb::CommandReply>{
        command_reply(false, "apply failed: " + std::string(kNoUpdates)), {}};
}

rpc::Unary<pb::FirmwareStatusReply>
NoFirmwareOperations::check_device_firmware(DaemonService& service,
                                            rpc::CallRequest<pb::FirmwareStatusRequest>) {
    // The connected devices that could take an update, with no published version known.
    std::vector<pb::FirmwareInfo> infos;
    // The guard spans the loop, which copies what the reply needs; sorting happens after its
    // release. A table that cannot be read yields an empty list.
    if (auto live = service.devices()->read()) {
        for (const auto& [id, s] : live->devices) {
            if (!s.connected) continue;
            auto model = device::find_model(s.model_id);
            if (!model || !model->dfu) continue;
            pb::FirmwareInfo info;
            info.set_model_id(s.model_id);
            info.set_display_name(s.display_name);
            info.set_current_version(s.firmware_version);
            infos.push_back(std::move(info));
        }
    }
    // Devices with equal display names keep the order in which they were collected.
    std::stable_sort(infos.begin(), infos.end(), [](const pb::FirmwareInfo& a, const pb::FirmwareInfo& b) {
        return a.display_name() < b.display_name();
    });
    pb::FirmwareStatusReply r;
    for (auto& i : infos) *r.add_devices() = std::move(i);
    r.set_error("firmware check failed: " + std::string(kNoFirmware));
    co_return rpc::CallReply<pb::FirmwareStatusReply>{std::move(r), {}};
}

rpc::Streaming<pb::FirmwareProgress> NoFirmwareOperations::start_device_firmware_update(
    DaemonService& service, rpc::CallRequest<pb::StartDeviceFirmwareUpdateRequest> request) {
    const auto& model_id = request.message.model_id();
    auto model = device::find_model(model_id);
    // The catalogue is asked before the table, so an unknown id is reported as such even when
    // device state is unavailable.
    if (!model) co_return rpc::GrpcStatus{rpc::kNotFound, "unknown model '" + model_id + "'", {}};
    if (!model->dfu)
        co_return rpc::GrpcStatus{rpc::kFailedPrecondition, "this device has no firmware update", {}};
    bool connected = false;
    {
        auto live = service.devices()->read();
        if (!live) co_return rpc::GrpcStatus{rpc::kInternal, "device state unavailable", {}};
        auto it = live->devices.find(model_id);
        // An id absent from the table counts the same as an entry marked disconnected.
        connected = it != live->devices.end() && it->second.connected;
    }
    // No bootloader scan in this build: a device that is not on the bus is not connected.
    if (!connected) co_return rpc::GrpcStatus{rpc::kFailedPrecondition, "device is not connected", {}};
    // No command is sent here, yet a missing command sender still ends the call with an internal
    // error.
    if (!service.command_sender())
        co_return rpc::GrpcStatus{rpc::kInternal, std::string(kPoisonedChannelError), {}};
    co_return rpc::StreamReply<pb::FirmwareProgress>{
        single_item_stream(error_item<pb::FirmwareProgress>(kNoFirmware)), {}};
}

} // namespace tessard::service
