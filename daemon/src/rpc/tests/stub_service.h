// A TessardService for tests whose behaviour each call scripts through a text field of its
// request (DeviceRef/ProfileRef/... model_id, SubscribeRequest page): ';'-separated words
//   sleep=MS        wait MS ms before answering (cancellable)
//   status=C:TEXT   answer status C with TEXT instead of a reply
//   items=N         (streams) N items, then the end
//   every=MS        (streams) MS ms between items; 0 (default) gives a ready burst
//   forever         (streams) never end: a periodic stream like Subscribe
//   hold            (streams) after the items, stay open without more (until cancelled)
//   then=C:TEXT     (streams) end with status C instead of status 0
//   size=N          (streams, unary CommandReply) pad the reply text to N bytes
// Replies echo the operation and the scripted field so crossed replies show.
#pragma once

#include "daemon/src/rpc/tessard_service.h"

#include <atomic>
#include <memory>
#include <string>

namespace tessard::rpc::testing {

struct StubCounters {
    std::atomic<int> streams_alive{0};
    std::atomic<int> operations_cancelled{0};
    std::atomic<int> operations_running{0};
    std::atomic<int> operations_started{0};
};

class StubService : public TessardService, public std::enable_shared_from_this<StubService> {
public:
    StubCounters& counters() { return counters_; }

    Unary<pb::GetInfoResponse> get_info(CallRequest<pb::GetInfoRequest> request) override;
    Streaming<pb::DeviceUpdate> subscribe(CallRequest<pb::SubscribeRequest> request) override;
    Unary<pb::ConfigReply> get_config(CallRequest<pb::DeviceRef> request) override;
    Unary<pb::CommandReply> apply_config(CallRequest<pb::ApplyConfigRequest> request) override;
    Unary<pb::ProfileList> list_profiles(CallRequest<pb::DeviceRef> request) override;
    Unary<pb::ConfigReply> load_profile(CallRequest<pb::ProfileRef> request) override;
    Unary<pb::CommandReply> save_profile(CallRequest<pb::SaveProfileRequest> request) override;
    Unary<pb::CommandReply> delete_profile(CallRequest<pb::ProfileRef> request) override;
    Unary<pb::CommandReply> test_haptics(CallRequest<pb::TestHapticsRequest> request) override;
    Unary<pb::CommandReply> test_leds(CallRequest<pb::TestLedsRequest> request) override;
    Unary<pb::CommandReply> start_calibration(CallRequest<pb::DeviceRef> request) override;
    Unary<pb::CommandReply> stop_calibration(CallRequest<pb::DeviceRef> request) override;
    Unary<pb::UpdateStatus> check_for_update(CallRequest<pb::CheckForUpdateRequest> request) override;
    Streaming<pb::UpdateProgress> start_update(CallRequest<pb::StartUpdateRequest> request) override;
    Streaming<pb::UpdateProgress> download_update(CallRequest<pb::StartUpdateRequest> request) override;
    Unary<pb::CommandReply> apply_update(CallRequest<pb::ApplyUpdateRequest> request) override;
    Unary<pb::FirmwareStatusReply> check_device_firmware(CallRequest<pb::FirmwareStatusRequest> request) override;
    Streaming<pb::FirmwareProgress> start_device_firmware_update(
        CallRequest<pb::StartDeviceFirmwareUpdateRequest> request) override;
    Unary<pb::DeviceAccessStatus> get_device_access_status(CallRequest<pb::DeviceAccessRequest> request) override;
    Unary<pb::DeviceAccessResult> enable_device_access(CallRequest<pb::DeviceAccessRequest> request) override;

private:
    StubCounters counters_;
};

} // namespace tessard::rpc::testing
