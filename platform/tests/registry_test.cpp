/*
 * Pins down how registry values turn into text, that the Linux registry opens no key, and how the
 * in-memory one hands out keys by their writable flag.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

using namespace tessard::platform;
using T = RegistryValue::Type;

TEST(RegistryValueText, ReadingRules) {
    // Trailing NULs are dropped and inner ones become line breaks, so the five units a, NUL, b,
    // NUL, NUL read as two lines, a and b. A lone surrogate becomes U+FFFD, and a trailing space
    // stays.
    struct Case {
        std::optional<RegistryValue> value;
        std::string want;
    } cases[] = {
        {std::nullopt, ""},
        {RegistryValue{T::String, u"3.1.4"}, "3.1.4"},
        {RegistryValue{T::ExpandString, std::u16string(u"3.1.4\0", 6)}, "3.1.4"},
        {RegistryValue{T::MultiString, std::u16string(u"a\0b\0\0", 5)}, "a\nb"},
        {RegistryValue{T::Dword, u"xx"}, ""},
        {RegistryValue{T::String, std::u16string{u'a', char16_t(0xD800), u'b'}}, "a\xEF\xBF\xBD" "b"},
        {RegistryValue{T::String, u"3.1.4 "}, "3.1.4 "},
    };
    for (const auto& c : cases) EXPECT_EQ(registry_value_text(c.value), c.want);
}

TEST(Registry, LinuxHasNoKeys) {
    EXPECT_EQ(system_registry()->open_current_user("Software\\Anything"), nullptr);
}

TEST(Registry, MemoryRegistryRefusesKeysWithoutTheSetRight) {
    MemoryRegistry reg;
    reg.keys["k"] = std::make_shared<MemoryRegistry::Key>();
    reg.keys["k"]->writable = false;
    EXPECT_EQ(reg.open_current_user("k"), nullptr);
    // The flag is looked at on opening, so the same key object now opens.
    reg.keys["k"]->writable = true;
    auto key = reg.open_current_user("k");
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->write_string("v", "3.1.4"));
    EXPECT_EQ(registry_value_text(key->read("v")), "3.1.4");
}
