// The updater program with its waits shortened, so process tests can drive whole runs quickly.
// Built for the tests only; the shipped program keeps its own limits and has no kill hook.
#include "platform/env.h"
#include "updater/updater.h"

#include <csignal>
#include <string>

int main(int argc, char** argv) {
    using tessard::updater::Millis;
    tessard::updater::UpdaterContext ctx;
    ctx.limits.wait_limit = Millis(1000);
    ctx.limits.wait_poll = Millis(100);
    ctx.limits.settle = Millis(20);
    ctx.limits.rename_pause = Millis(10);
    ctx.limits.health_window = Millis(1000);
    ctx.limits.health_poll = Millis(50);
    // TESSARD_UPDATER_KILL_AT=<step>: the run ends itself with SIGKILL on reaching that step, as a
    // crash or a power cut there would.
    if (auto at = tessard::platform::env_var("TESSARD_UPDATER_KILL_AT"); at && !at->empty()) {
        ctx.reached = [step = *at](std::string_view reached) {
            if (reached == step) ::raise(SIGKILL);
        };
    }
    return tessard::updater::updater_main(argc, argv, ctx);
}
