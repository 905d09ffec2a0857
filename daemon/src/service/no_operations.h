// The update and firmware answers of a build without that machinery, for a service that has no
// release areas (tessardd-sim without a firmware section, the service's own tests):
// CheckForUpdate status 14, the update streams one ERROR item, ApplyUpdate ok = false,
// CheckDeviceFirmware the connected devices with an error text, StartDeviceFirmwareUpdate the
// catalogue and connection refusals and otherwise one ERROR item. A test may derive and
// override the members it needs.
#pragma once

#include "daemon/src/service/operations.h"

namespace tessard::service {

class NoUpdateOperations : public UpdateOperations {
public:
    rpc::Unary<v1::UpdateStatus>
    check_for_update(DaemonService& service, rpc::CallRequest<v1::CheckForUpdateRequest> request) override;
    rpc::Streaming<v1::UpdateProgress>
    start_update(DaemonService& service, rpc::CallRequest<v1::StartUpdateRequest> request) override;
    rpc::Streaming<v1::UpdateProgress>
    download_update(DaemonService& service, rpc::CallRequest<v1::StartUpdateRequest> request) override;
    rpc::Unary<v1::CommandReply> apply_update(DaemonService& service,
                                              rpc::CallRequest<v1::ApplyUpdateRequest> request) override;
};

class NoFirmwareOperations : public FirmwareOperations {
public:
    rpc::Unary<v1::FirmwareStatusReply>
    check_device_firmware(DaemonService& service,
                          rpc::CallRequest<v1::FirmwareStatusRequest> request) override;
    rpc::Streaming<v1::FirmwareProgress>
    start_device_firmware_update(DaemonService& service,
                                 rpc::CallRequest<v1::StartDeviceFirmwareUpdateRequest> request) override;
};

} // namespace tessard::service
