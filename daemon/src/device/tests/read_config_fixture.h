// The fixture of the ReadConfig tests: one scripted handle on a manual clock. Shared by the
// read procedure's tests and the families' tests of their own exchanges, so that the suite has
// one fixture class in every test program.
#pragma once

#include "base/tests/manual_clock.h"
#include "daemon/tests/support/fake_hid.h"

#include <gtest/gtest.h>

namespace tessard::device {

class ReadConfig : public ::testing::Test {
protected:
    tessard::testing::ManualClock clock;
    tessard::testing::FakeHandle handle{&clock};
};

} // namespace tessard::device
