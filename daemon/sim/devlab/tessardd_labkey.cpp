// tessardd-labkey: the production tessardd, its own main() included, with the device lab's test
// key as its release key, so that firmware images the lab's tests sign with the key's private
// half verify. Built for tests only, never staged or installed.
#include "daemon/src/ota/signature.h"

#include <cstdio>
#include <cstdlib>

#ifndef TESSARD_LAB_RELEASE_PUBLIC_KEY
#error "TESSARD_LAB_RELEASE_PUBLIC_KEY must be defined by the build"
#endif

namespace {

tessard::ota::PublicKey lab_key() {
    auto key = tessard::ota::public_key_from_hex(TESSARD_LAB_RELEASE_PUBLIC_KEY);
    if (!key) {
        std::fputs("tessardd-labkey: the lab's test key is not 64 hexadecimal digits\n", stderr);
        std::abort();
    }
    return *key;
}

// Installed before main() runs, so the service's entry stays the production one. The key store it
// writes to is constant-initialised, hence ready before any dynamic initialisation.
const tessard::ota::ScopedReleaseKey lab_release_key(lab_key());

} // namespace
