/*
 * Reports which devices can take new firmware and carries out one update as a stream of progress
 * items. The status call joins live device snapshots with the published manifest and a USB scan
 * for bootloaders. The update call checks its preconditions, packs a job and returns a stream
 * whose state machine checks, downloads, restarts, flashes and verifies, moving on as items are
 * asked for. Manifest fetches, scans, the flash and the device wait run on the blocking pool, the
 * download on its own thread. Both calls share the flashing-model cell: the update writes it, and
 * the scans are given a copy.
 */
#include "daemon/src/service/firmware_ops.h"

#include "base/log_line.h"
#include "daemon/src/ota/bootloader_scan.h"
#include "daemon/src/ota/locations.h"
#include "daemon/src/ota/manifest_fetch.h"
#include "daemon/src/ota/version.h"
#include "daemon/src/service/blocking_pool.h"
#include "daemon/src/service/daemon_service.h"
#include "daemon/src/service/download_phase.h"
#include "daemon/src/service/long_operation.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace tessard::service {

namespace fs = std::filesystem;
namespace pb = tessard::v1;
using Stage = pb::FirmwareProgress;
using rpc::CallRequest;
using rpc::StreamEnd;
using rpc::StreamItem;
using rpc::Streaming;
using rpc::Unary;

namespace {

pb::FirmwareProgress item(int stage, double fraction, std::string_view message) {
    return progress_item<pb::FirmwareProgress>(stage, fraction, message);
}

// The mask keeps the value to four digits, so text and terminator fit the buffer: 0x12 gives
// "0012".
std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", v & 0xFFFF);
    return buf;
}

using FlashWorker = ProgressWorker<ota::FlashProgress, Status>;

// The steps of one firmware update.
class FirmwareSteps {
public:
    FirmwareSteps(FirmwareUpdateJob job, std::shared_ptr<const FirmwareBackend> backend,
                  asio::any_io_executor blocking)
        : job_(std::move(job)), backend_(std::move(backend)), blocking_(std::move(blocking)) {}

    // The download and the flash have a worker that can be asked; in the other steps, done
    // included, the answer is false.
    bool ready() const {
        if (step_ == Step::downloading) return download_.ready();
        if (step_ == Step::flashing) return flash_ && flash_->ready();
        return false;
    }

    asio::awaitable<StreamItem<pb::FirmwareProgress>> next() {
        // Each call does the work of the current step and leaves step_ at the work for the next
        // call. The begin step does no work, so CHECKING goes out before the manifest fetch
        // starts.
        switch (step_) {
            case Step::begin: step_ = Step::check; co_return item(Stage::CHECKING, 0.0, kFwCheckingText);
            case Step::check: co_return co_await check_and_download();
            case Step::downloading: co_return co_await next_download_item();
            case Step::enter: {
                device::DeviceCommand command{device::DeviceCommand::EnterUpdateMode{job_.model_id}};
                // The flash starts only after the command was accepted; a refused send ends the
                // stream with the image still unflashed.
                if (!job_.commands.send(std::move(command)))
                    co_return fail("Device subsystem is not running");
                start_flash();
                co_return co_await next_flash_item();
            }
            case Step::flash: start_flash(); co_return co_await next_flash_item();
            case Step::flashing: co_return co_await next_flash_item();
            case Step::verify: co_return co_await verify();
            case Step::done: break;
        }
        co_return StreamEnd{};
    }

private:
    enum class Step { begin, check, downloading, enter, flash, flashing, verify, done };

    // Moving to done first makes the next call end the stream, so no second item follows the
    // error. The flashing-model cell is left as it is: a failure after the restart step keeps the
    // model named there.
    StreamItem<pb::FirmwareProgress> fail(std::string_view message) {
        step_ = Step::done;
        return error_item<pb::FirmwareProgress>(message);
    }

    asio::awaitable<StreamItem<pb::FirmwareProgress>> check_and_download() {
        // The lambda holds the backend through this copy and not through `this`, so a fetch that
        // outlasts the steps still has what it uses.
        auto backend = backend_;
        auto fetch = [backend] { return backend->fetch_manifest(); };
        auto op = run_blocking_caught(blocking_, std::move(fetch));
        auto fetched = co_await std::move(op);
        // Failure comes in two layers: an empty value means the call gave no result, with the
        // reason in `failure`, while a Result holding an error is the fetch's own answer.
        if (!fetched.value) co_return fail("Firmware check failed: " + fetched.failure);
        auto& manifest = *fetched.value;
        if (!manifest) co_return fail("Firmware check failed: " + manifest.error().message());
        auto it = manifest->firmware.find(job_.model_id);
        if (it == manifest->firmware.end()) co_return fail("No firmware published for this device");
        // Copied because the manifest ends with this coroutine, while the download step still
        // needs the encrypted flag.
        release_ = it->second;
        auto version = ota::parse_hex_u16(release_.version);
        if (!version) co_return fail("Manifest has a malformed firmware version '" + release_.version + "'");
        new_version_ = *version;
        // Version 0 means unknown and skips the comparison, so such a device can take whatever is
        // published. With 0x0102 installed, a published 0x0102 or 0x0101 stops here and 0x0103
        // goes on.
        if (job_.current_version != 0 && new_version_ <= job_.current_version)
            co_return fail("Device is already up to date");

        step_ = Step::downloading;
        co_return download_.start(backend_, ota::Artifact{release_.url, release_.sha256, release_.signature},
                                  backend_->cache_path(job_.model_id, release_.version, release_.encrypted));
    }

    asio::awaitable<StreamItem<pb::FirmwareProgress>> next_download_item() {
        auto got = co_await download_.next();
        // A fraction leaves step_ unchanged, so the next call comes back here.
        if (got.index() == 0) co_return std::move(std::get<0>(got));
        // The download phase has dropped its worker by now, and asking it again would use an empty
        // optional. Each path below therefore moves step_ on, to done, flash or enter.
        auto& verified = std::get<1>(got);
        if (!verified) co_return fail(verified.error().message());
        {
            // The verified bytes themselves: the cache file is not read again.
            std::string bytes = std::move(*verified);
            auto prepared = backend_->prepare_image(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                              bytes.size()),
                release_.encrypted);
            // The wipe comes before the result is tested, so the downloaded bytes are overwritten
            // when preparation reports an error too.
            ota::secure_wipe(bytes.data(), bytes.size());
            if (!prepared) co_return fail(prepared.error().message());
            image_ = std::move(*prepared);
        }

        // Marked before the restart command can be sent, so a scan that begins while the device is
        // away is told which model is being flashed. If the lock gives nothing, the update goes on
        // without the mark.
        if (auto cell = job_.flashing_model->lock()) *cell = job_.model_id;
        // A device already in its bootloader gets no restart command; the next call goes straight
        // to the flash.
        if (job_.in_bootloader) {
            step_ = Step::flash;
            co_return item(Stage::REBOOTING, 0.0, kFwAlreadyInUpdateText);
        }
        step_ = Step::enter;
        co_return item(Stage::REBOOTING, 0.0, kFwRestartingText);
    }

    // The flash runs on the blocking pool and owns the image, which is wiped with it.
    void start_flash() {
        // Backend, descriptor and image are captured by value, so the flash does not depend on
        // this object once it has started.
        auto work = [backend = backend_, dfu = job_.dfu,
                     image = std::move(image_)](const Sender<ota::FlashProgress>& progress) {
            return ota::flash_dfu(*backend->usb, *backend->clock, dfu, image, progress, backend->log);
        };
        // Puts the moved-from member back into a definite empty state.
        image_ = {};
        flash_.emplace(FlashWorker::on(blocking_, "flash", std::move(work)));
        step_ = Step::flashing;
    }

    asio::awaitable<StreamItem<pb::FirmwareProgress>> next_flash_item() {
        auto got = co_await flash_->next();
        if (got.index() == 0) {
            const auto p = std::get<0>(got);
            // Stage 3 selects the waiting text, 4 the erasing text and any other value the writing
            // text. The same number goes out as the item's stage, so the flasher's numbering has
            // to agree with the protocol's.
            std::string_view text = p.stage == 3 ? kFwWaitingText : p.stage == 4 ? kFwErasingText : kFwWritingText;
            co_return item(int(p.stage), p.fraction, text);
        }
        flash_.reset();
        // After a good flash this only announces the verification; the wait for the device begins
        // with the next call.
        if (auto error = outcome_error(std::get<1>(got), "Flashing failed: ")) co_return fail(*error);
        step_ = Step::verify;
        co_return item(Stage::VERIFYING, 0.0, kFwVerifyingText);
    }

    asio::awaitable<StreamItem<pb::FirmwareProgress>> verify() {
        auto backend = backend_;
        // These are the ids of normal operation, not the bootloader's, so the wait is for the
        // device running its firmware again.
        const std::uint16_t vid = job_.vendor_id, pid = job_.product_id;
        auto wait = [backend, vid, pid] {
            return ota::wait_for_device_return(*backend->usb, *backend->clock, vid, pid);
        };
        auto op = run_blocking_caught(blocking_, std::move(wait));
        auto back = co_await std::move(op);
        if (auto error = outcome_error(back, "")) co_return fail(*error);
        // The first dereference opens the outcome, the second the Result inside it; both hold a
        // value because outcome_error found nothing.
        const std::uint16_t got = **back.value;
        // A device that comes back with another version counts as a failure, for example "Device
        // restarted on firmware 0102, expected 0103". The flashing mark and the cached files then
        // stay.
        if (got != new_version_)
            co_return fail("Device restarted on firmware " + hex4(got) + ", expected " + hex4(new_version_));

        if (auto cell = job_.flashing_model->lock()) *cell = std::nullopt;

        // This empties the whole cache folder, not just the image flashed here, which is why it
        // waits until the version has been confirmed.
        auto clear = [backend] { return clear_firmware_cache_in(backend->cache_dir()); };
        auto cop = run_blocking_caught(blocking_, std::move(clear));
        auto cleared = co_await std::move(cop);
        // A clean-up that gave no result counts as 0 files and does not spoil the finished update.
        const std::size_t n = cleared.value.value_or(0);
        if (n >= 1 && backend_->log)
            backend_->log("[firmware] cleared " + std::to_string(n) + " staged image(s)");
        step_ = Step::done;
        co_return item(Stage::SUCCESS, 1.0, "Updated to " + hex4(got));
    }

    FirmwareUpdateJob job_;
    std::shared_ptr<const FirmwareBackend> backend_;
    asio::any_io_executor blocking_;

    // Names the work the next call will do, not the work last done.
    Step step_ = Step::begin;
    ota::FirmwareRelease release_;
    // Parsed from release_.version during the check and compared in verify() with what the device
    // reports.
    std::uint16_t new_version_ = 0;
    DownloadPhase<pb::FirmwareProgress, Result<std::string>> download_{kFwDownloadingText,
                                                                       "Download failed: "};
    // Filled once the download is prepared and handed to the flash worker by start_flash().
    ota::WipedBytes image_;
    std::optional<FlashWorker> flash_;
};

// 0 stands both for no release and for a version that does not parse; the callers then offer no
// update.
std::uint16_t published_version(const std::map<std::string, ota::FirmwareRelease>& releases, const std::string& id) {
    auto it = releases.find(id);
    if (it == releases.end()) return 0;
    return ota::parse_hex_u16(it->second.version).value_or(0);
}

// Returns a copy so that the lock is released before the caller suspends or starts a scan. Empty
// means either that no model is being flashed or that the lock gave nothing.
std::optional<std::string> copy_flashing_model(FlashingModel& cell) {
    auto guard = cell.lock();
    if (!guard) return std::nullopt;
    return *guard;
}

} // namespace

std::unique_ptr<FirmwareItemStream> firmware_update_stream(FirmwareUpdateJob job,
                                                           std::shared_ptr<const FirmwareBackend> backend,
                                                           asio::any_io_executor blocking) {
    auto steps = std::make_shared<FirmwareSteps>(std::move(job), std::move(backend), std::move(blocking));
    return std::make_unique<SharedStateStream<pb::FirmwareProgress, FirmwareSteps>>(std::move(steps));
}

std::size_t clear_firmware_cache_in(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that is absent or cannot be opened gives 0, the same as an empty one.
    if (ec) return 0;
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        // symlink_status looks at the entry itself; status would follow a link and make it pass
        // for its target.
        auto st = it->symlink_status(tec);
        if (tec || !fs::status_known(st) || st.type() == fs::file_type::none) continue;
        if (fs::is_directory(st) || fs::is_symlink(st)) continue;
        std::error_code rec;
        // remove returns false without an error when the file is already gone, so a file deleted
        // by someone else is not counted.
        if (fs::remove(it->path(), rec) && !rec) ++removed;
        ec.clear();
    }
    return removed;
}

std::vector<FirmwareCandidate> firmware_candidates(const device::LiveDevicesData& live) {
    std::vector<FirmwareCandidate> out;
    for (const auto& m : device::device_models()) {
        if (!m.dfu) continue;
        // Catalogue rows can share an id; without this test a connected device would be listed
        // once per row.
        if (std::any_of(out.begin(), out.end(), [&](const FirmwareCandidate& c) { return c.model_id == m.id; })) continue;
        auto it = live.devices.find(m.id);
        if (it == live.devices.end() || !it->second.connected) continue;
        // The first catalogue row decides, as find_model does.
        auto model = device::find_model(m.id);
        if (!model || !model->dfu) continue;
        out.push_back({it->second.model_id, it->second.display_name, it->second.firmware_version});
    }
    return out;
}

std::vector<pb::FirmwareInfo> firmware_infos(std::vector<FirmwareCandidate> candidates,
                                             const std::map<std::string, ota::FirmwareRelease>& releases) {
    std::vector<pb::FirmwareInfo> out;
    for (auto& c : candidates) {
        pb::FirmwareInfo info;
        // Looked up before the next statement moves the id out of the candidate.
        const std::uint16_t latest = published_version(releases, c.model_id);
        info.set_model_id(std::move(c.model_id));
        info.set_display_name(std::move(c.display_name));
        info.set_current_version(c.current_version);
        info.set_latest_version(latest);
        // An unknown installed version offers nothing here, and a latest of 0 cannot exceed any
        // version. Installed 0x0100 with 0x0102 published gives true.
        info.set_update_available(c.current_version != 0 && c.current_version < latest);
        info.set_in_bootloader(false);
        out.push_back(std::move(info));
    }
    return out;
}

void add_bootloader_models(std::vector<pb::FirmwareInfo>& infos, const std::vector<std::string>& bootloader_ids,
                           const std::map<std::string, ota::FirmwareRelease>& releases) {
    for (const auto& id : bootloader_ids) {
        auto model = device::find_model(id);
        // An id the catalogue does not know has no display name to show and is left out.
        if (!model) continue;
        const std::uint16_t latest = published_version(releases, id);
        auto it = std::find_if(infos.begin(), infos.end(), [&](const pb::FirmwareInfo& i) { return i.model_id() == id; });
        if (it != infos.end()) {
            it->set_in_bootloader(true);
            // In the bootloader the installed version no longer counts: any published version is
            // offered. An entry with 0x0102 both installed and published changes from false to
            // true.
            it->set_update_available(latest != 0);
            continue;
        }
        pb::FirmwareInfo info;
        info.set_model_id(id);
        info.set_display_name(model->display_name);
        // The version of a device seen only as a bootloader is not known, hence 0.
        info.set_current_version(0);
        info.set_latest_version(latest);
        info.set_update_available(latest != 0);
        info.set_in_bootloader(true);
        infos.push_back(std::move(info));
    }
    // std::string's ordering compares bytes as unsigned char values.
    std::stable_sort(infos.begin(), infos.end(),
                     [](const pb::FirmwareInfo& a, const pb::FirmwareInfo& b) { return a.display_name() < b.display_name(); });
}

FirmwareBackend FirmwareBackend::with_usb(std::shared_ptr<ota::UsbBackend> usb) {
    FirmwareBackend b;
    b.usb = std::move(usb);
    b.clock = std::make_shared<SystemClock>();
    // The fetch has no time-out: the exit does not wait for it.
    b.fetch_manifest = [] {
        // Called inside the lambda so that it acts on the pool thread doing the fetch, not on the
        // thread that builds the backend.
        BlockingPool::release_exit_hold();
        return ota::fetch_firmware_manifest();
    };
    b.download = [](const ota::Artifact& a, const fs::path& dest, const ota::ProgressSink& sink) {
        return ota::download_verified_bytes(a, dest, ota::kMaxFirmwareImageBytes, sink);
    };
    b.prepare_image = [](std::span<const std::uint8_t> bytes, bool encrypted) {
        return ota::prepare_firmware_image(bytes, encrypted);
    };
    b.cache_path = [](std::string_view model, std::string_view version, bool encrypted) {
        return ota::firmware_cache_path(model, version, encrypted);
    };
    b.cache_dir = [] { return ota::firmware_cache_dir(); };
    b.log = log_line;
    return b;
}

// The backend becomes one shared constant object, so running work and open streams keep it alive
// even after the operations object is gone.
DeviceFirmwareOperations::DeviceFirmwareOperations(FirmwareBackend backend)
    : backend_(std::make_shared<const FirmwareBackend>(std::move(backend))) {}

Unary<pb::FirmwareStatusReply> DeviceFirmwareOperations::check_device_firmware(DaemonService& service,
                                                                               CallRequest<pb::FirmwareStatusRequest>) {
    std::vector<FirmwareCandidate> candidates;
    // The read guard ends with this statement, before the first co_await, so the device state is
    // not locked during the fetch. An unreadable state leaves the list empty.
    if (auto live = service.devices()->read()) candidates = firmware_candidates(*live);

    auto backend = backend_;
    auto fetch = [backend] { return backend->fetch_manifest(); };
    auto fop = run_blocking_caught(service.blocking_executor(), std::move(fetch));
    auto fetched = co_await std::move(fop);
    std::map<std::string, ota::FirmwareRelease> releases;
    std::string error;
    // A failed fetch does not end the call: releases stays empty, the devices are still listed
    // with latest version 0, and the error text goes along in the reply.
    if (!fetched.value) {
        error = "firmware check failed: " + fetched.failure;
    } else if (!*fetched.value) {
        error = "firmware check failed: " + fetched.value->error().message();
    } else {
        releases = std::move((*fetched.value)->firmware);
    }

    auto infos = firmware_infos(std::move(candidates), releases);

    // Copied after the fetch, not before it, so an update that started in the meantime is taken
    // into account.
    std::optional<std::string> flashing = copy_flashing_model(*service.flashing_model());
    auto scan = [backend, flashing] { return ota::scan_bootloaders(*backend->usb, flashing); };
    auto sop = run_blocking_caught(service.blocking_executor(), std::move(scan));
    auto scanned = co_await std::move(sop);
    // A scan that gave no result is treated as having found no bootloader.
    add_bootloader_models(infos, scanned.value.value_or(std::vector<std::string>{}), releases);

    pb::FirmwareStatusReply reply;
    for (auto& i : infos) *reply.add_devices() = std::move(i);
    reply.set_error(error);
    co_return rpc::CallReply<pb::FirmwareStatusReply>{std::move(reply), {}};
}

Streaming<pb::FirmwareProgress> DeviceFirmwareOperations::start_device_firmware_update(
    DaemonService& service, CallRequest<pb::StartDeviceFirmwareUpdateRequest> request) {
    const std::string model_id = request.message.model_id();
    auto model = device::find_model(model_id);
    if (!model) co_return rpc::GrpcStatus{rpc::kNotFound, "unknown model '" + model_id + "'", {}};
    if (!model->dfu) co_return rpc::GrpcStatus{rpc::kFailedPrecondition, "this device has no firmware update", {}};

    bool connected = false;
    std::uint16_t current = 0;
    {
        // The enclosing block releases this guard before the scan below can suspend the coroutine.
        auto live = service.devices()->read();
        if (!live) co_return rpc::GrpcStatus{rpc::kInternal, "device state unavailable", {}};
        auto it = live->devices.find(model_id);
        if (it != live->devices.end() && it->second.connected) {
            connected = true;
            current = it->second.firmware_version;
        }
    }

    bool in_bootloader = false;
    // The USB scan is needed only for a device without a live connection. One found in its
    // bootloader keeps current at 0, so the stream skips its up-to-date test and can flash the
    // published version again.
    if (!connected) {
        std::optional<std::string> flashing = copy_flashing_model(*service.flashing_model());
        auto backend = backend_;
        auto scan = [backend, model_id, flashing] { return ota::model_in_bootloader(*backend->usb, model_id, flashing); };
        auto sop = run_blocking_caught(service.blocking_executor(), std::move(scan));
        auto found = co_await std::move(sop);
        // A scan that gave no result counts as not found, so the caller is told the device is not
        // connected.
        if (!found.value.value_or(false))
            co_return rpc::GrpcStatus{rpc::kFailedPrecondition, "device is not connected", {}};
        in_bootloader = true;
    }

    // Fetched before the stream exists, so a broken command channel is answered with a call status
    // and not with an ERROR item.
    auto sender = service.command_sender();
    if (!sender) co_return rpc::GrpcStatus{rpc::kInternal, std::string(kPoisonedChannelError), {}};

    // The values follow the field order of FirmwareUpdateJob. Vendor id, product id and version
    // have the same type, so a swapped pair would still compile.
    FirmwareUpdateJob job{model_id,  *model->dfu,   model->vendor_id,          model->product_id,
                          current,   in_bootloader, std::move(*sender),        service.flashing_model()};
    co_return rpc::StreamReply<pb::FirmwareProgress>{
        firmware_update_stream(std::move(job), backend_, service.blocking_executor()), {}};
}

std::shared_ptr<FirmwareOperations> make_firmware_operations(FirmwareBackend backend) {
    return std::make_shared<DeviceFirmwareOperations>(std::move(backend));
}

} // namespace tessard::service
