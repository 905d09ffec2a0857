// The device firmware operations: CheckDeviceFirmware, StartDeviceFirmwareUpdate and the
// firmware update stream behind the latter.
//
//   ServiceBackends b;  ...
//   b.firmware = make_firmware_operations(FirmwareBackend::with_usb(ota::make_libusb_backend()));
//
// The stream is pull-driven: the work after an item runs only when the next item is asked for,
// so EnterUpdateMode goes to the supervisor only when the item after REBOOTING is asked for.
// `flashing_model` is set just before REBOOTING and emptied only after the device came back
// with the flashed version. Every failure is exactly one ERROR item with fraction 0.0, then the
// end. A dropped stream stops where it waits; the download, the flash and the device wait it
// started run to their end and their results are discarded. The real download refuses an image
// past ota::kMaxFirmwareImageBytes ("Download failed: download larger than 16 MiB"), removing
// its partial file, so that end always comes.
#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/live_devices.h"
#include "daemon/src/device/supervisor_command.h"
#include "daemon/src/ota/dfu_flasher.h"
#include "daemon/src/ota/download.h"
#include "daemon/src/ota/fw_container.h"
#include "daemon/src/ota/manifest.h"
#include "daemon/src/ota/usb_backend.h"
#include "daemon/src/service/operations.h"
#include "daemon/src/service/stream_helpers.h"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessard::service {

// Item texts; "…" and "—" are single characters.
inline constexpr std::string_view kFwCheckingText = "Checking for firmware\u2026";
inline constexpr std::string_view kFwDownloadingText = "Downloading firmware\u2026";
inline constexpr std::string_view kFwRestartingText = "Restarting device in update mode\u2026";
inline constexpr std::string_view kFwAlreadyInUpdateText = "Device is already in update mode\u2026";
inline constexpr std::string_view kFwWaitingText = "Waiting for the device to enter update mode\u2026";
inline constexpr std::string_view kFwErasingText = "Erasing\u2026";
inline constexpr std::string_view kFwWritingText = "Writing firmware \u2014 do not unplug the device";
inline constexpr std::string_view kFwVerifyingText = "Restarting device\u2026";

// What the firmware operations call. with_usb() gives the real steps on the USB backend the
// program picked; tests replace them.
struct FirmwareBackend {
    std::shared_ptr<ota::UsbBackend> usb;         // the libusb backend
    std::shared_ptr<Clock> clock;                 // flasher and device-return waits
    std::function<Result<ota::FirmwareManifest>()> fetch_manifest; // blocking
    // Blocking; called on the download's own thread. The bytes it verified: they are what is
    // flashed, never a later read of the cache file, which another download may have replaced.
    std::function<Result<std::string>(const ota::Artifact&, const std::filesystem::path&, const ota::ProgressSink&)>
        download;
    std::function<Result<ota::WipedBytes>(std::span<const std::uint8_t>, bool)> prepare_image;
    std::function<std::filesystem::path(std::string_view, std::string_view, bool)> cache_path;
    std::function<std::filesystem::path()> cache_dir;
    ota::FirmwareLog log; // "[firmware] ..." lines

    static FirmwareBackend with_usb(std::shared_ptr<ota::UsbBackend> usb);
};

// The input of one firmware update, built by StartDeviceFirmwareUpdate.
struct FirmwareUpdateJob {
    std::string model_id;
    device::DfuDescriptor dfu;
    std::uint16_t vendor_id = 0; // the device's ids in normal operation
    std::uint16_t product_id = 0;
    std::uint16_t current_version = 0; // 0: none known (for instance only seen as a bootloader)
    bool in_bootloader = false;
    device::CommandSender commands;
    std::shared_ptr<FlashingModel> flashing_model;
};

using FirmwareItemStream = rpc::ItemStream<v1::FirmwareProgress>;

// The stream of one update. `blocking` runs the manifest fetch, the flash, the device wait and
// the cache clean-up.
std::unique_ptr<FirmwareItemStream> firmware_update_stream(FirmwareUpdateJob job,
                                                           std::shared_ptr<const FirmwareBackend> backend,
                                                           asio::any_io_executor blocking);

// Removes every regular file in `dir` (folders, links and entries of unknown type are skipped,
// failures ignored); the number removed. Blocking; never fails.
std::size_t clear_firmware_cache_in(const std::filesystem::path& dir);

// One connected device that can take a firmware update.
struct FirmwareCandidate {
    std::string model_id;
    std::string display_name;
    std::uint16_t current_version = 0;
    bool operator==(const FirmwareCandidate&) const = default;
};

// Connected snapshots of catalogue models with a DFU descriptor, in catalogue order.
std::vector<FirmwareCandidate> firmware_candidates(const device::LiveDevicesData& live);
// One FirmwareInfo per candidate with the published version (0 when unknown or malformed).
std::vector<v1::FirmwareInfo> firmware_infos(std::vector<FirmwareCandidate> candidates,
                                             const std::map<std::string, ota::FirmwareRelease>& releases);
// Marks or adds the models found in their bootloader, then sorts by display name (bytewise, stable).
void add_bootloader_models(std::vector<v1::FirmwareInfo>& infos, const std::vector<std::string>& bootloader_ids,
                           const std::map<std::string, ota::FirmwareRelease>& releases);

class DeviceFirmwareOperations final : public FirmwareOperations {
public:
    explicit DeviceFirmwareOperations(FirmwareBackend backend);

    TESSARD_FIRMWARE_CALLS(TESSARD_AREA_OVERRIDE)

private:
    std::shared_ptr<const FirmwareBackend> backend_;
};

std::shared_ptr<FirmwareOperations> make_firmware_operations(FirmwareBackend backend);

} // namespace tessard::service
