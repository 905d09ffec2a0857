/*
 * Brings one catalogue model from the bus into the open map and writes reports to models already
 * open. connect_device picks interfaces from the enumeration, opens their handles, reads the
 * configuration, and only at the end publishes the snapshot and moves the device into the map. The
 * OpenDevice methods encode with the model's codec and send through write_handle(); the colour
 * push during connection takes the same path. Once the input handle is open, later failures are
 * logged and the device still connects.
 */
#include "daemon/src/device/supervisor_device.h"

#include "daemon/src/device/codec.h"
#include "daemon/src/device/families/families.h"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace tessard::device {

namespace {

using namespace std::chrono_literals;

// HID usage pages from 0xFF00 upwards are vendor-defined; every lower page counts as an input
// interface here.
constexpr std::uint16_t kVendorUsagePage = 0xFF00;
constexpr auto kReadConfigRetryPause = 300ms;

// Calling an empty std::function throws, so a context without a sink simply drops the line.
void log(const DeviceContext& ctx, const std::string& line) {
    if (ctx.log) ctx.log(line);
}

// The chosen interfaces of one model on the bus.
struct Interfaces {
    // Both pointers refer into the enumeration given to choose_interfaces, so they last only while
    // that vector stays unchanged.
    const HidDeviceInfo* input = nullptr;
    const HidDeviceInfo* control = nullptr;
};

// First generic-page interface for input, first vendor-page one for control; a device with only
// vendor-page interfaces reads its input from the control interface.
Interfaces choose_interfaces(const DeviceModel& model, const std::vector<HidDeviceInfo>& enumeration) {
    Interfaces found;
    for (const auto& info : enumeration) {
        // Both ids must match, because vendors share product numbers: 0x5401 occurs under 0x5479
        // and under 0x5487.
        if (info.vendor_id != model.vendor_id || info.product_id != model.product_id) continue;
        if (info.usage_page < kVendorUsagePage) {
            // The first match wins. Pages 0x01, 0xFF00, 0x0C in that order give the first as
            // input, the second as control, and the third is ignored.
            if (!found.input) found.input = &info;
        } else if (!found.control) {
            found.control = &info;
        }
    }
    // After this, a null input means that no interface of the model is present at all.
    if (!found.input) found.input = found.control;
    return found;
}

// Copies the connection's results into the model's snapshot (created on first connection) and
// raises generation. Skipped while the lock is poisoned.
void publish_connection(const DeviceContext& ctx, const DeviceModel& model, const std::string& display_name,
                        std::uint16_t firmware_version, std::optional<DeviceConfig> config,
                        std::optional<std::string> active_profile) {
    if (!ctx.live) return;
    // Held until the function returns, so readers see the new fields and the raised generation
    // together.
    auto live = ctx.live->write();
    if (!live) return;
    auto it = live->devices.find(model.id);
    // A reconnecting model keeps its entry; only the fields assigned below are replaced.
    if (it == live->devices.end()) it = live->devices.emplace(model.id, DeviceSnapshot::from_model(model)).first;
    DeviceSnapshot& snap = it->second;
    snap.connected = true;
    snap.display_name = display_name;
    snap.firmware_version = firmware_version;
    // An empty config also overwrites, so a failed read on reconnection clears the earlier
    // configuration.
    snap.config = std::move(config);
    snap.active_profile = std::move(active_profile);
    ++live->generation;
}

} // namespace

Status OpenDevice::apply_config(const DeviceConfig& config, bool save, Clock& clock) const {
    // All reports are encoded before the first write, so an encoding error leaves the device
    // untouched.
    auto reports = encode_config(model.codec, config);
    if (!reports.ok()) return std::move(reports).error();
    const auto gap = family_codec(model.codec).save_gap;
    // With a 10 ms gap, three reports and a commit take three pauses, 30 ms in all; a preview
    // without save takes none.
    const bool paced = save && gap > gap.zero();
    HidHandle& out = write_handle();
    bool first = true;
    for (const auto& report : *reports) {
        if (paced && !first) clock.sleep(gap);
        first = false;
        // Reports already written are not undone, and the commit is not sent.
        if (auto written = out.write(report); !written.ok()) return written;
    }
    if (!save) return {};
    auto commit = encode_commit(model.codec, config);
    // A codec without a commit report ends a save here, successfully.
    if (!commit) return {};
    if (paced) clock.sleep(gap);
    return out.write(*commit);
}

Status OpenDevice::test_haptics(std::uint8_t channel, std::uint8_t frequency, std::uint8_t amplitude,
                                std::uint16_t duration_ms) const {
    auto report = encode_test_haptics(model.codec, channel, frequency, amplitude, duration_ms);
    // Success therefore does not prove that a report was sent.
    if (!report) return {};
    return write_handle().write(*report);
}

Status OpenDevice::test_leds(std::uint8_t port, std::uint8_t pattern, std::uint16_t duration_ms) const {
    auto report = encode_test_leds(model.codec, port, pattern, duration_ms);
    if (!report) return {};
    return write_handle().write(*report);
}

void connect_device(const DeviceModel& model, const std::vector<HidDeviceInfo>& enumeration, DeviceContext& ctx) {
    const std::string& id = model.id;

    // Interfaces.
    const Interfaces chosen = choose_interfaces(model, enumeration);
    // Absence from the bus is an ordinary outcome and is not logged.
    if (!chosen.input) return;

    // Open them.
    auto input = ctx.hid->open(chosen.input->path);
    if (!input.ok()) {
        log(ctx, "[device] " + id + " found but open failed: " + input.error().message());
        return;
    }
    std::unique_ptr<HidHandle> control;
    // Equal paths mean one interface serves both roles, as after the vendor-only fallback; it is
    // then opened once and control stays null.
    if (chosen.control && chosen.control->path != chosen.input->path) {
        auto opened = ctx.hid->open(chosen.control->path);
        if (opened.ok()) {
            control = std::move(*opened);
        } else {
            // Not fatal: with control null, write_handle() falls back to the input handle.
            log(ctx, "[device] " + id + " control collection open failed: " + opened.error().message());
        }
    }

    // Name, version, the device itself.
    OpenDevice device{chosen.input->product.value_or(model.display_name), model, std::move(*input),
                      std::move(control)};
    const std::uint16_t firmware_version = chosen.input->release_number;

    // Models without configuration.
    const FamilyCodec& codec = family_codec(model.codec);
    if (!codec.has_config()) {
        publish_connection(ctx, model, device.display_name, firmware_version, std::nullopt, std::nullopt);
        // The move empties device, so its display name has to be published before this line.
        ctx.open->insert_or_assign(id, std::move(device));
        log(ctx, "[device] connected: " + id + " (read-only)");
        return;
    }

    // Configuration read, one retry. The hub's settings come with its input reports.
    HidHandle& read_handle = codec.read_on_input_handle ? *device.input : device.write_handle();
    auto read = read_config(model.codec, read_handle, *ctx.clock);
    if (!read.ok()) {
        log(ctx, "[device] " + id + " read_config failed, retrying: " + read.error().message());
        // This sleep holds up the supervisor thread, and with it every other device, for 300 ms.
        ctx.clock->sleep(kReadConfigRetryPause);
        read = read_config(model.codec, read_handle, *ctx.clock);
        if (!read.ok()) log(ctx, "[device] " + id + " read_config failed: " + read.error().message());
    }

    // Both stay empty when the two reads fail; the device is still published as connected and
    // recorded.
    std::optional<DeviceConfig> config;
    std::optional<std::string> active;
    if (read.ok()) {
        // Active profile (reads profile files; no lock held).
        active = ctx.profiles->find_active(model.config_kind, id, *read, model.default_config);
        config = *read;

        // The button box shows the stored colours, in the device's own slot, without commit.
        if (codec.complete_stored) {
            // The order of preference is the active profile, or the default-named one when none is
            // active, then the model's default if loading fails. A model without a default keeps
            // what was just read.
            DeviceConfig push = *read;
            if (model.default_config) {
                auto loaded = ctx.profiles->load(id, active.value_or(std::string(kDefaultProfileName)));
                push = loaded.ok() ? std::move(*loaded) : *model.default_config;
            }
            push = codec.complete_stored(std::move(push), *read);
            if (auto pushed = device.apply_config(push, false, *ctx.clock); !pushed.ok()) {
                log(ctx, "[device] " + id + " connect LED push failed: " + pushed.error().message());
            }
            // The snapshot shows the completed stored configuration, not the one read from the
            // device.
            config = std::move(push);
        }
    }

    // Publish and record.
    publish_connection(ctx, model, device.display_name, firmware_version, std::move(config), std::move(active));
    ctx.open->insert_or_assign(id, std::move(device));
    log(ctx, "[device] connected: " + id);
}

} // namespace tessard::device
