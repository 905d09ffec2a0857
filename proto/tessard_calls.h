// The calls of tessard.v1.Tessard, each once, in tessard.proto's order: the one list that the
// code on either side which must name every call is made from (the app's method enum and its
// grpc++ dispatch; the service's route table and operations). A test on each side compares it
// with the service's descriptor. A plain macro header: it includes nothing and declares nothing.
//
// One row a call:   X(Name, operation, Request, Reply, shape)
//   Name       the rpc's name in tessard.proto (its path is "/tessard.v1.Tessard/{Name}")
//   operation  the service's member that carries it out
//   Request    its request message in tessard::v1
//   Reply      its reply message, or for a stream the message of each item
//   shape      unary, stream (ends by itself) or endless (ends only with the call: a stop ends
//              it after the grace)
//
// The rows come in areas, in the proto's order, because the service hands the update and the
// firmware calls to objects of their own; TESSARD_CALLS is all of them.
#pragma once

#define TESSARD_DEVICE_CALLS(X)                                                                              \
    X(GetInfo, get_info, GetInfoRequest, GetInfoResponse, unary)                                             \
    X(Subscribe, subscribe, SubscribeRequest, DeviceUpdate, endless)                                         \
    X(GetConfig, get_config, DeviceRef, ConfigReply, unary)                                                  \
    X(ApplyConfig, apply_config, ApplyConfigRequest, CommandReply, unary)                                    \
    X(ListProfiles, list_profiles, DeviceRef, ProfileList, unary)                                            \
    X(LoadProfile, load_profile, ProfileRef, ConfigReply, unary)                                             \
    X(SaveProfile, save_profile, SaveProfileRequest, CommandReply, unary)                                    \
    X(DeleteProfile, delete_profile, ProfileRef, CommandReply, unary)                                        \
    X(TestHaptics, test_haptics, TestHapticsRequest, CommandReply, unary)                                    \
    X(TestLeds, test_leds, TestLedsRequest, CommandReply, unary)                                             \
    X(StartCalibration, start_calibration, DeviceRef, CommandReply, unary)                                   \
    X(StopCalibration, stop_calibration, DeviceRef, CommandReply, unary)

#define TESSARD_UPDATE_CALLS(X)                                                                              \
    X(CheckForUpdate, check_for_update, CheckForUpdateRequest, UpdateStatus, unary)                          \
    X(StartUpdate, start_update, StartUpdateRequest, UpdateProgress, stream)                                 \
    X(DownloadUpdate, download_update, StartUpdateRequest, UpdateProgress, stream)                           \
    X(ApplyUpdate, apply_update, ApplyUpdateRequest, CommandReply, unary)

#define TESSARD_FIRMWARE_CALLS(X)                                                                            \
    X(CheckDeviceFirmware, check_device_firmware, FirmwareStatusRequest, FirmwareStatusReply, unary)         \
    X(StartDeviceFirmwareUpdate, start_device_firmware_update, StartDeviceFirmwareUpdateRequest,             \
      FirmwareProgress, stream)

#define TESSARD_ACCESS_CALLS(X)                                                                              \
    X(GetDeviceAccessStatus, get_device_access_status, DeviceAccessRequest, DeviceAccessStatus, unary)       \
    X(EnableDeviceAccess, enable_device_access, DeviceAccessRequest, DeviceAccessResult, unary)

#define TESSARD_CALLS(X)                                                                                     \
    TESSARD_DEVICE_CALLS(X)                                                                                  \
    TESSARD_UPDATE_CALLS(X)                                                                                  \
    TESSARD_FIRMWARE_CALLS(X)                                                                                \
    TESSARD_ACCESS_CALLS(X)
