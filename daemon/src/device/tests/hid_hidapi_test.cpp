// The hidapi backend on this machine (no HID devices attached).
#include "daemon/src/device/hid_hidapi.h"

#include <gtest/gtest.h>

namespace tessard::device {
namespace {

TEST(HidapiBackend, InitialisesAndEnumeratesWithoutError) {
    prepare_hidapi_locale();
    auto backend = make_hidapi_backend();
    ASSERT_TRUE(backend->init().ok());
    auto list = backend->enumerate();
    ASSERT_TRUE(list.ok()) << list.error().full();
    for (const auto& d : *list) EXPECT_FALSE(d.path.empty());
    // The second pass checks that enumerating leaves the backend usable. It compares only the
    // number of devices, so the set of attached devices must not change between the two calls.
    auto again = backend->enumerate();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->size(), list->size());
}

TEST(HidapiBackend, OpeningAMissingPathFailsWithTheLibrarysText) {
    auto backend = make_hidapi_backend();
    ASSERT_TRUE(backend->init().ok());
    auto h = backend->open("/dev/tessard-no-such-hidraw");
    ASSERT_FALSE(h.ok());
    // Only the presence of a text is checked, since its wording belongs to the library and the
    // system.
    EXPECT_FALSE(h.error().message().empty());
}

} // namespace
} // namespace tessard::device
