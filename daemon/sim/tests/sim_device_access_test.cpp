// The scenario's scripted device access: the status as written, an ok Enable turning it enabled,
// a refused one leaving it, and bad sections refused with the key named.
#include "daemon/sim/sim_device_access.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessard::sim {
namespace {

// Two levels are checked: the parse succeeds, yet the optional inside is empty. A missing section
// is therefore not an error.
TEST(SimDeviceAccess, NoSectionMeansTheRealWorkers) {
    auto w = scripted_device_access(nlohmann::json::parse(R"({"devices": []})"));
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->has_value());
}

// The section leaves out "enabled", which must read as false at first. The status is fetched again
// after enable() to see the change.
TEST(SimDeviceAccess, OkEnableTurnsTheStatusEnabled) {
    auto w = scripted_device_access(nlohmann::json::parse(R"({"device_access": {
        "supported": true, "can_auto_enable": true, "manual_command": "sudo cp rule /etc",
        "enable": {"ok": true, "delay_ms": 1}}})"));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->has_value());
    auto s = (*w)->status();
    EXPECT_TRUE(s.supported());
    EXPECT_FALSE(s.enabled());
    EXPECT_TRUE(s.can_auto_enable());
    EXPECT_EQ(s.manual_command(), "sudo cp rule /etc");
    EXPECT_TRUE((*w)->enable().ok());
    EXPECT_TRUE((*w)->status().enabled());
}

// The scripted error text must come back word for word, and the status must still read as not
// enabled afterwards.
TEST(SimDeviceAccess, RefusedEnableKeepsTheStatus) {
    auto w = scripted_device_access(nlohmann::json::parse(R"({"device_access": {
        "supported": true, "enable": {"ok": false, "error": "pkexec dismissed"}}})"));
    ASSERT_TRUE(w && w->has_value());
    auto r = (*w)->enable();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "pkexec dismissed");
    EXPECT_FALSE((*w)->status().enabled());
    // Without an enable answer the call is refused, never a silent success.
    auto bare = scripted_device_access(nlohmann::json::parse(R"({"device_access": {"supported": true}})"));
    ASSERT_TRUE(bare && bare->has_value());
    EXPECT_FALSE((*bare)->enable().ok());
}

// Each case breaks one key, and the error must give its full dotted path, such as
// device_access.enable.delay_ms for the nested one.
TEST(SimDeviceAccess, BadSectionsNameTheKey) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"device_access": 1})", "device_access: not an object"},
        {R"({"device_access": {"enabled": "yes"}})", "device_access.enabled: not true or false"},
        {R"({"device_access": {"manual_command": 3}})", "device_access.manual_command: not a text"},
        {R"({"device_access": {"enable": {"delay_ms": -5}}})", "device_access.enable.delay_ms"},
    };
    for (const Case& c : cases) {
        auto w = scripted_device_access(nlohmann::json::parse(c.json));
        // Must be fatal: the next line reads the error, which a successful result does not have.
        // The JSON is printed to tell which case was accepted.
        ASSERT_FALSE(w) << c.json;
        // A substring match, so the message may carry more text around the expected part. The
        // delay_ms case relies on this and pins the key but not the reason.
        EXPECT_NE(w.error().message().find(c.error), std::string::npos) << w.error().message();
    }
}

} // namespace
} // namespace tessard::sim
