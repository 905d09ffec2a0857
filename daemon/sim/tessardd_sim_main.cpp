// tessardd-sim: tessardd on simulated devices instead of the HID bus, for running the app and the
// black-box tests without hardware. The scenario (tessardd_sim_scenario.h) comes from the JSON
// file named by TESSARD_SIM_SCENARIO, else the built-in default scenario; everything else is
// exactly tessardd.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "daemon/sim/tessardd_sim_scenario.h"
#include "daemon/src/service/startup.h"

#ifndef TESSARD_SIM_DEFAULT_SCENARIO
#define TESSARD_SIM_DEFAULT_SCENARIO ""
#endif

namespace {

[[noreturn]] void fail(const tessard::Error& error) {
    std::fputs(tessard::service::format_error_report(error).c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace

int main() {
    using namespace tessard;
    const char* env = std::getenv("TESSARD_SIM_SCENARIO");
    const std::filesystem::path file = env && *env ? env : TESSARD_SIM_DEFAULT_SCENARIO;

    sim::Scenario scenario;
    if (!file.empty()) {
        auto loaded = sim::load_scenario(file);
        if (!loaded) fail(loaded.error());
        scenario = std::move(*loaded);
    }

    service::ServiceBackends backends;
    if (scenario.profiles_dir) backends.profiles_root = *scenario.profiles_dir;
    const device::ProfileStore store =
        backends.profiles_root ? device::ProfileStore(*backends.profiles_root) : device::ProfileStore::open();

    // The world lives until the process ends (service_main ends it through _exit).
    auto world = sim::SimWorld::create(std::move(scenario), device::system_clock(), store);
    if (!world) fail(world.error());
    if (auto st = (*world)->start_background(); !st) fail(st.error());
    static std::shared_ptr<sim::SimWorld> keep = *world;
    backends.hid = keep->backend();
    service::service_main(std::move(backends));
}
