// The per-user registry, as far as the service needs it. Windows keeps its installer entry there;
// on Linux there is no such store and every key reads as absent.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tessard::platform {

struct RegistryValue {
    enum class Type { String, ExpandString, MultiString, Dword, Binary };
    Type type = Type::String;
    std::u16string text; // the raw UTF-16 units for the three string types
};

class RegistryKey {
public:
    virtual ~RegistryKey() = default;
    // None when the value is missing or cannot be read.
    virtual std::optional<RegistryValue> read(const std::string& name) = 0;
    // Writes a REG_SZ value; false when the write fails.
    virtual bool write_string(const std::string& name, const std::string& utf8) = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // Opens a key of the current user's hive for query and set; none when it is missing or
    // either right is refused.
    virtual std::unique_ptr<RegistryKey> open_current_user(const std::string& path) = 0;
};

// The system's registry: on Linux every key is absent.
std::unique_ptr<Registry> system_registry();

// The text of a value by the reading rules: UTF-16 decoded (unpaired surrogates become U+FFFD),
// trailing NULs removed, the NULs inside a multi-string turned into line feeds; any other type
// reads as the empty text.
std::string registry_value_text(const std::optional<RegistryValue>& value);

// An in-memory registry for tests.
class MemoryRegistry : public Registry {
public:
    struct Key {
        std::map<std::string, RegistryValue> values;
        bool writable = true;  // false: cannot be opened with the set right
        bool fail_writes = false;
        int writes = 0;
    };
    std::map<std::string, std::shared_ptr<Key>> keys;

    std::unique_ptr<RegistryKey> open_current_user(const std::string& path) override;
};

std::u16string utf8_to_utf16(const std::string& s);

} // namespace tessard::platform
