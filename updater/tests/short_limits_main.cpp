// The updater program with its waits shortened, so process tests can drive whole runs quickly.
// Built for the tests only; the shipped program keeps its own limits.
#include "updater/updater.h"

int main(int argc, char** argv) {
    using tessard::updater::Millis;
    tessard::updater::UpdaterContext ctx;
    ctx.limits.wait_limit = Millis(1000);
    ctx.limits.wait_poll = Millis(100);
    ctx.limits.settle = Millis(20);
    ctx.limits.rename_pause = Millis(10);
    ctx.limits.health_window = Millis(1000);
    ctx.limits.health_poll = Millis(50);
    return tessard::updater::updater_main(argc, argv, ctx);
}
