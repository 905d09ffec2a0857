/*
 * Gives callers a current-user registry that holds nothing on this platform, plus an in-memory one
 * whose keys a test can fill and inspect. Opening a key through MemoryRegistry yields a MemoryKey
 * that shares the stored Key, so its writes show up in the map at once. Strings are stored as
 * UTF-16 units on write, and registry_value_text turns a value that was read back into UTF-8.
 */
#include "platform/registry.h"

namespace tessard::platform {

namespace {

class NoRegistry : public Registry {
public:
    std::unique_ptr<RegistryKey> open_current_user(const std::string&) override { return nullptr; }
};

// Shares ownership of the Key, so an open handle stays valid after the registry or its map entry
// is gone.
class MemoryKey : public RegistryKey {
public:
    explicit MemoryKey(std::shared_ptr<MemoryRegistry::Key> k) : k_(std::move(k)) {}
    std::optional<RegistryValue> read(const std::string& name) override {
        auto it = k_->values.find(name);
        if (it == k_->values.end()) return std::nullopt;
        return it->second;
    }
    bool write_string(const std::string& name, const std::string& utf8) override {
        if (k_->fail_writes) return false;
        // Replaces the entry whatever its type was and adds no terminating NUL. The counter moves
        // only for writes that succeed.
        k_->values[name] = RegistryValue{RegistryValue::Type::String, utf8_to_utf16(utf8)};
        ++k_->writes;
        return true;
    }

private:
    std::shared_ptr<MemoryRegistry::Key> k_;
};

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf16_to_utf8_lossy(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            char32_t c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(s[i + 1]) - 0xDC00);
            append_utf8(out, c);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

} // namespace

std::unique_ptr<Registry> system_registry() { return std::make_unique<NoRegistry>(); }

std::unique_ptr<RegistryKey> MemoryRegistry::open_current_user(const std::string& path) {
    auto it = keys.find(path);
    // Checked only at opening: clearing writable later leaves open handles working, while
    // fail_writes does reach them.
    if (it == keys.end() || !it->second->writable) return nullptr;
    return std::make_unique<MemoryKey>(it->second);
}

std::string registry_value_text(const std::optional<RegistryValue>& value) {
    if (!value) return {};
    using T = RegistryValue::Type;
    if (value->type != T::String && value->type != T::ExpandString && value->type != T::MultiString) return {};
    // Trailing NULs must go before inner ones become line feeds, or the terminators would end up
    // as line feeds too: a, NUL, b, NUL, NUL gives a, line feed, b.
    std::u16string units = value->text;
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    if (value->type == T::MultiString) {
        for (auto& u : units)
            if (u == u'\0') u = u'\n';
    }
    return utf16_to_utf8_lossy(units);
}

std::u16string utf8_to_utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t n;
        // The lead byte picks the length, and a sequence is read only if it fits in the string.
        // Otherwise one byte becomes U+FFFD: a final E2 82 gives two of them.
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 0x6 && i + 1 < s.size()) { cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F); n = 2; }
        else if ((c >> 4) == 0xE && i + 2 < s.size()) { cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F); n = 3; }
        else if ((c >> 3) == 0x1E && i + 3 < s.size()) { cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F); n = 4; }
        else { cp = 0xFFFD; n = 1; }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

} // namespace tessard::platform
