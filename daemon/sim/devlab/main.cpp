// tessard-devlab: runs a command against simulated HID devices on a umockdev testbed.
//
//   tessard-devlab [--scenario FILE | --default-scenario] [--control SOCKET] [--log FILE] -- COMMAND ARGS...
//
// Exits with the command's exit code; 2 for a usage or scenario error, 77 when no umockdev
// testbed can be set up here.
#include "daemon/sim/devlab/lab.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tessard::devlab {
namespace {

// Returned for a malformed command line and for a scenario file that does not load, both before
// any testbed is made.
constexpr int kExitUsage = 2;
constexpr int kExitNoTestbed = 77;

// Returns kExitUsage so that a parse branch can fail in one statement; the --help branch drops
// that value and returns 0.
int usage(const char* why) {
    std::fprintf(stderr,
                 "tessard-devlab: %s\n"
                 "usage: tessard-devlab [--scenario FILE | --default-scenario] [--control SOCKET] [--log FILE] "
                 "-- COMMAND ARGS...\n",
                 why);
    return kExitUsage;
}

} // namespace
} // namespace tessard::devlab

int main(int argc, char** argv) {
    using namespace tessard::devlab;
    std::optional<std::string> scenario_file, control, log;
    bool use_default = false;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current one and moves i past it, so that the loop does not
        // read the value as an option. False when the option is the last argument.
        auto value = [&](std::optional<std::string>& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (a == "--") {
            // What follows the first -- goes to the command untouched, so its own options are not
            // parsed here.
            command.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--scenario") {
            if (!value(scenario_file)) return usage("--scenario needs a file");
        } else if (a == "--default-scenario") {
            use_default = true;
        } else if (a == "--control") {
            if (!value(control)) return usage("--control needs a socket path");
        } else if (a == "--log") {
            if (!value(log)) return usage("--log needs a file");
        } else if (a == "--help" || a == "-h") {
            usage("runs a command against simulated devices");
            return 0;
        } else {
            return usage(("unknown option " + a).c_str());
        }
    }
    if (command.empty()) return usage("no command given after --");
    if (scenario_file && use_default) return usage("--scenario and --default-scenario exclude each other");

    tessard::sim::scenario::Scenario scenario;
    if (scenario_file) {
        auto loaded = tessard::sim::scenario::load_scenario(*scenario_file);
        if (!loaded) {
            std::fprintf(stderr, "tessard-devlab: %s\n", loaded.error().full().c_str());
            return kExitUsage;
        }
        scenario = std::move(*loaded);
    } else {
        scenario = tessard::sim::scenario::default_scenario();
    }
    // Paths from the command line replace those of the scenario, so they are set before it is
    // moved into the lab.
    if (control) scenario.control = control;
    if (log) scenario.log = log;

    Lab lab(std::move(scenario));
    if (auto s = lab.start(); !s) {
        std::fprintf(stderr, "tessard-devlab: %s\n", s.error().full().c_str());
        // rfind from position 0 is a prefix test: a message starting with "umockdev" means the
        // testbed could not be set up and gives 77, another start failure gives 1.
        return s.error().message().rfind("umockdev", 0) == 0 ? kExitNoTestbed : 1;
    }
    auto code = lab.run(command);
    if (!code) {
        std::fprintf(stderr, "tessard-devlab: %s\n", code.error().full().c_str());
        // The command could not be started; 127 is also what shells return for a command they
        // cannot find.
        return 127;
    }
    return *code;
}
