/*
 * Turns a scenario's "device_access" section into two callbacks that answer from memory. The JSON
 * overload checks every value it reads before building them, so a wrong type comes back as an
 * error naming the key's path and no workers are made. Both callbacks hold the same Script, which
 * is how a successful enable shows up in the next status call. The path overload only parses the
 * file and hands the result on.
 */
#include "daemon/sim/sim_device_access.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tessard::sim {

namespace {

// An absent key reads as false; only a value of another type fails.
Result<bool> flag(const nlohmann::json& o, const char* key, const std::string& where) {
    if (!o.contains(key)) return false;
    if (!o.at(key).is_boolean()) return Error(where + "." + key + ": not true or false");
    return o.at(key).get<bool>();
}

Result<std::string> text(const nlohmann::json& o, const char* key, const std::string& where) {
    if (!o.contains(key)) return std::string();
    if (!o.at(key).is_string()) return Error(where + "." + key + ": not a text");
    return o.at(key).get<std::string>();
}

// The mutex guards status and result; delay is written before the callbacks exist and only read
// afterwards, so it needs no lock.
struct Script {
    std::mutex mutex;
    v1::DeviceAccessStatus status;
    v1::DeviceAccessResult result;
    std::chrono::milliseconds delay{0};
};

} // namespace

Result<std::optional<service::DeviceAccessWorkers>> scripted_device_access(const nlohmann::json& root) {
    if (!root.is_object() || !root.contains("device_access")) return std::optional<service::DeviceAccessWorkers>();
    const auto& o = root.at("device_access");
    const std::string where = "device_access";
    if (!o.is_object()) return Error(where + ": not an object");

    // Shared ownership, because both callbacks keep using the script after this function has
    // returned.
    auto script = std::make_shared<Script>();
    auto supported = flag(o, "supported", where);
    if (!supported) return std::move(supported).error();
    auto enabled = flag(o, "enabled", where);
    if (!enabled) return std::move(enabled).error();
    auto can_auto = flag(o, "can_auto_enable", where);
    if (!can_auto) return std::move(can_auto).error();
    auto command = text(o, "manual_command", where);
    if (!command) return std::move(command).error();
    script->status.set_supported(*supported);
    script->status.set_enabled(*enabled);
    script->status.set_can_auto_enable(*can_auto);
    script->status.set_manual_command(*command);

    if (o.contains("enable")) {
        const auto& e = o.at("enable");
        const std::string ew = where + ".enable";
        if (!e.is_object()) return Error(ew + ": not an object");
        auto ok = flag(e, "ok", ew);
        if (!ok) return std::move(ok).error();
        auto error = text(e, "error", ew);
        if (!error) return std::move(error).error();
        if (e.contains("delay_ms")) {
            const auto& d = e.at("delay_ms");
            // Tests the type first, so -1 and 0.5 are refused before get() could convert them;
            // 600000 still passes, 600001 does not.
            if (!d.is_number_unsigned() || d.get<std::uint64_t>() > 600000)
                return Error(ew + ".delay_ms: not a number of milliseconds up to 600000");
            script->delay = std::chrono::milliseconds(d.get<std::uint64_t>());
        }
        script->result.set_ok(*ok);
        script->result.set_error(*error);
    } else {
        // Without an "enable" object the enable worker still exists, and fails at once with this
        // text.
        script->result.set_ok(false);
        script->result.set_error("no enable answer in this scenario");
    }

    service::DeviceAccessWorkers workers;
    workers.status = [script] {
        std::lock_guard lock(script->mutex);
        return script->status;
    };
    // Runs on the service's blocking pool, so the delay holds only this call.
    workers.enable = [script] {
        // Sleeps before taking the lock, so status calls keep answering with the old state during
        // the delay.
        std::this_thread::sleep_for(script->delay);
        std::lock_guard lock(script->mutex);
        if (script->result.ok()) script->status.set_enabled(true);
        return script->result;
    };
    return std::optional<service::DeviceAccessWorkers>(std::move(workers));
}

Result<std::optional<service::DeviceAccessWorkers>> scripted_device_access(const std::filesystem::path& file) {
    if (file.empty()) return std::optional<service::DeviceAccessWorkers>();
    std::ifstream in(file);
    // With exceptions switched off, unparsable input gives a discarded value instead of throwing.
    auto root = nlohmann::json::parse(in, nullptr, false);
    if (root.is_discarded()) return std::optional<service::DeviceAccessWorkers>();
    return scripted_device_access(root);
}

} // namespace tessard::sim
