// tessardd: the background service of the app. Takes no arguments; see
// daemon/src/service/startup.h for what it does from start to stop.
#include "daemon/src/device/hid_hidapi.h"
#include "daemon/src/service/startup.h"

int main() {
    tessard::device::prepare_hidapi_locale();
    tessard::service::StartupBackends backends;
    backends.hid = tessard::device::make_hidapi_backend();
    tessard::service::run_tessardd(std::move(backends));
}
