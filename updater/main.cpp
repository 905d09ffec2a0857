// tessard-updater: installs a release the service has downloaded and unpacked.
#include "updater/updater.h"

int main(int argc, char** argv) {
    tessard::updater::UpdaterContext ctx;
    return tessard::updater::updater_main(argc, argv, ctx);
}
