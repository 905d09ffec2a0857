// The update and firmware answers of a build without that machinery, for a service that has no
// release areas (tessardd-sim without a firmware section, the service's own tests):
// CheckForUpdate status 14, the update streams one ERROR item, ApplyUpdate ok = false,
// CheckDeviceFirmware the connected devices with an error text, StartDeviceFirmwareUpdate the
// catalogue and connection refusals and otherwise one ERROR item. A test may derive and
// override the members it needs.
#pragma once

#include "daemon/src/service/operations.h"

namespace tessard::service {

class NoUpdateOperations : public UpdateOperations {
public:
    TESSARD_UPDATE_CALLS(TESSARD_AREA_OVERRIDE)
};

class NoFirmwareOperations : public FirmwareOperations {
public:
    TESSARD_FIRMWARE_CALLS(TESSARD_AREA_OVERRIDE)
};

} // namespace tessard::service
