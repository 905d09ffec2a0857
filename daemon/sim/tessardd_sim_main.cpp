// tessardd-sim: tessardd on simulated devices instead of the HID bus, for running the app and the
// black-box tests without hardware. The scenario (daemon/sim/scenario/scenario.h) comes from the
// JSON file named by TESSARD_SIM_SCENARIO, else scenarios/default.json (its path is built in);
// apart from what the scenario sets for tests (a firmware bootloader and key, a lower update
// package bound), everything else is exactly tessardd.
#include "daemon/sim/sim_device_access.h"
#include "daemon/sim/sim_dfu_bus.h"
#include "daemon/sim/tessardd_sim_world.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/ota/download.h"
#include "daemon/src/ota/signature.h"
#include "daemon/src/ota/version.h"
#include "daemon/src/service/firmware_ops.h"
#include "daemon/src/service/no_operations.h"
#include "daemon/src/service/startup.h"
#include "daemon/src/service/update_ops.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#ifndef TESSARD_SIM_DEFAULT_SCENARIO
#define TESSARD_SIM_DEFAULT_SCENARIO ""
#endif

namespace tessard::sim {
namespace {

[[noreturn]] void fail(const tessard::Error& error) {
    std::fputs(tessard::service::format_error_report(error).c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

// The scenario's "profile_sync_hold": a profile save's fsync waits while that file exists (at
// most 10 s), so that a test can hold a save inside it and watch what else goes on meanwhile.
std::function<int(int)> held_profile_sync(const std::filesystem::path& hold) {
    return [hold](int fd) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::error_code ec;
        while (std::filesystem::exists(hold, ec) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return ::fsync(fd);
    };
}

// The scenario's optional "firmware" section puts a simulated bootloader behind every device
// whose model can be flashed, so the firmware operations run end to end against it:
//   "firmware": {
//     "release_public_key": "<64 hex digits>",   the key that verifies images in this run
//     "return_release": {"pedals_basic": "0x0205"}, the release a device returns with after a
//                                                 flash (default: the release it had before)
//     "stranded": ["pedals_basic"]                 these start in their bootloader, as after a
//   }                                             broken flash: unplugged, the bootloader attached
// The key verifies the run's update packages too (it is the key in force for the process).
// Without the section the firmware operations are those of a build without them.
std::shared_ptr<tessard::service::FirmwareOperations> sim_firmware(const std::filesystem::path& file,
                                                                   const std::shared_ptr<tessard::sim::SimWorld>& world) {
    using namespace tessard;
    auto none = std::make_shared<service::NoFirmwareOperations>();
    if (file.empty()) return none;
    std::ifstream in(file);
    auto root = nlohmann::json::parse(in, nullptr, false);
    if (root.is_discarded() || !root.is_object() || !root.contains("firmware")) return none;
    const auto& fw = root.at("firmware");
    if (!fw.is_object()) fail(Error("firmware: not an object"));

    if (fw.contains("release_public_key")) {
        auto key = fw.at("release_public_key").is_string()
                       ? ota::public_key_from_hex(fw.at("release_public_key").get<std::string>())
                       : std::nullopt;
        if (!key) fail(Error("firmware.release_public_key: not 64 hexadecimal digits"));
        static ota::ScopedReleaseKey scoped(*key);
    }

    std::vector<std::string> stranded;
    if (fw.contains("stranded")) {
        const auto& list = fw.at("stranded");
        if (!list.is_array()) fail(Error("firmware.stranded: not a list of model ids"));
        for (const auto& v : list) {
            if (!v.is_string()) fail(Error("firmware.stranded: not a list of model ids"));
            stranded.push_back(v.get<std::string>());
        }
    }

    static auto usb = std::make_shared<sim::SimUsbBus>(system_clock());
    for (std::size_t i = 0; i < world->device_count(); ++i) {
        const auto id = world->device_id(i);
        auto dev = world->bus().device(id);
        const auto& model = dev->model();
        if (!model.dfu) continue;
        auto boot = std::make_shared<sim::SimDfuDevice>(sim::SimDfuDevice::options_for(model));
        std::optional<std::uint16_t> release = dev->release_number();
        if (fw.contains("return_release") && fw.at("return_release").contains(model.id)) {
            const auto& v = fw.at("return_release").at(model.id);
            if (v.is_number_unsigned()) release = static_cast<std::uint16_t>(v.get<unsigned>());
            else if (v.is_string()) {
                std::string text = v.get<std::string>();
                if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
                auto parsed = ota::parse_hex_u16(text);
                if (!parsed) fail(Error("firmware.return_release." + model.id + ": not a 16-bit hexadecimal number"));
                release = *parsed;
            } else {
                fail(Error("firmware.return_release." + model.id + ": not a release number"));
            }
        }
        boot->set_return_release(release);
        usb->link_hid(world->bus(), id, boot);
        if (auto it = std::find(stranded.begin(), stranded.end(), model.id); it != stranded.end()) {
            world->bus().unplug(id);
            boot->attach();
            stranded.erase(it);
        }
    }
    if (!stranded.empty())
        fail(Error("firmware.stranded: " + stranded.front() + " is not a scenario device that can be flashed"));
    return service::make_firmware_operations(service::FirmwareBackend::with_usb(usb));
}

// The scenario's optional "update_package_limit" (bytes) lowers the bound of an update package
// download in this run, so that tests of the bound need not send a gigabyte; tessardd always has
// ota::kMaxUpdatePackageBytes.
tessard::service::UpdateBackend sim_updates(const std::filesystem::path& file) {
    using namespace tessard;
    service::UpdateBackend backend = service::UpdateBackend::real();
    if (file.empty()) return backend;
    std::ifstream in(file);
    auto root = nlohmann::json::parse(in, nullptr, false);
    if (root.is_discarded() || !root.is_object() || !root.contains("update_package_limit")) return backend;
    const auto& limit = root.at("update_package_limit");
    if (!limit.is_number_unsigned() || limit.get<std::uint64_t>() == 0)
        fail(Error("update_package_limit: not a positive number of bytes"));
    backend.download = [max = limit.get<std::uint64_t>()](const ota::Artifact& a, const std::filesystem::path& dest,
                                                           const ota::ProgressSink& progress) {
        return ota::download_verified(a, dest, max, progress);
    };
    return backend;
}

} // namespace
} // namespace tessard::sim

int main() {
    using namespace tessard;
    using sim::fail;
    const char* env = std::getenv("TESSARD_SIM_SCENARIO");
    const std::filesystem::path file = env && *env ? env : TESSARD_SIM_DEFAULT_SCENARIO;

    sim::scenario::Scenario scenario;
    if (!file.empty()) {
        auto loaded = sim::scenario::load_scenario(file);
        if (!loaded) fail(loaded.error());
        scenario = std::move(*loaded);
    }

    service::ServiceBackends backends;
    if (scenario.profiles_dir) backends.profiles_root = *scenario.profiles_dir;
    if (scenario.profile_sync_hold) backends.profile_sync = sim::held_profile_sync(*scenario.profile_sync_hold);
    backends.protocol_version = scenario.protocol_version;
    // A test's shortened time-outs and lowered budgets.
    auto& limits = backends.server_options;
    limits.handshake_timeout = scenario.server.handshake_timeout.value_or(limits.handshake_timeout);
    limits.auth_timeout = scenario.server.auth_timeout.value_or(limits.auth_timeout);
    limits.connection_request_budget =
        scenario.server.connection_request_budget.value_or(limits.connection_request_budget);
    limits.request_budget = scenario.server.request_budget.value_or(limits.request_budget);
    const device::ProfileStore store =
        backends.profiles_root ? device::ProfileStore(*backends.profiles_root) : device::ProfileStore::open();

    // The world lives until the process ends (service_main ends it through _exit).
    auto world = sim::SimWorld::create(std::move(scenario), system_clock(), store);
    if (!world) fail(world.error());
    if (auto st = (*world)->start_background(); !st) fail(st.error());
    static std::shared_ptr<sim::SimWorld> keep = *world;
    backends.hid = keep->backend();
    backends.updates = service::make_update_operations(sim::sim_updates(file));
    backends.firmware = sim::sim_firmware(file, keep);
    auto access = sim::scripted_device_access(file);
    if (!access) fail(access.error());
    if (*access) backends.device_access = std::move(**access);
    service::service_main(std::move(backends));
}
