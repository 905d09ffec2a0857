// The saved profiles of every device model, as files under one root folder:
//
//   <root>/<model id>/<profile name>.toml      (text: profile_toml.h)
//
// The store keeps only the root; every call goes to the file system, and no lock is taken, so
// two stores over the same folder (service core and supervisor) may run side by side. A save
// writes a temporary file ".profile-<pid>-<n>.tmp" in the model folder, makes it durable and
// renames it over the profile, then makes the folder durable: a failed or interrupted save never
// damages the previous profile, a reader never sees a short file, and a save that answered
// success survives a power cut. A profile saved over keeps its permission bits. Temporary files
// that ended processes left (a save killed midway) are removed by the next save or delete in
// their folder and by remove_stale_temporaries; those of this process are never touched.
//
// A profile file above kMaxProfileBytes is refused without being read. A profile that exists but
// cannot be loaded (too large, not UTF-8, not a valid profile, not readable) logs one line with
// its path and the reason; a missing one logs nothing.
//
// Model ids and profile names come from the app and must stay one path component: a model id
// may hold no '/', '\\', ':' or NUL and may not be "." or ".."; a profile name may hold no
// '/', '\\', ':' or NUL (".." and the empty name are ordinary names: "...toml", ".toml").
// Refused values give an empty list, and an error from load/save/remove before anything on
// disk is touched. Other errors carry the file system's or the TOML reader's message as it is.
//
// "Default Profile" is an ordinary file name here, except in find_active and
// without_default_profile.
#pragma once

#include "base/result.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/config.h"
#include "platform/user_dirs.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessard::device {

inline constexpr std::string_view kDefaultProfileName = "Default Profile";

// Real profiles are a few KB; a larger file is refused whole.
inline constexpr std::uintmax_t kMaxProfileBytes = std::uintmax_t(1) << 20;

// Where a store's log lines go and how a save makes a file or folder durable; tests replace them.
struct ProfileStoreSeams {
    std::function<void(std::string_view)> log; // one line, without its line feed; default log_line
    std::function<int(int fd)> sync;           // returns 0 or sets errno; default fsync
};

class ProfileStore {
public:
    // A store over an explicit root (tests, tools). Touches nothing on disk.
    explicit ProfileStore(std::filesystem::path root, ProfileStoreSeams seams = {});

    // The store of this user: "profiles" in the per-user configuration folder of the project
    // (com / quendral / quendral-tessard), or the relative "profiles" when there is none.
    // Touches nothing on disk and never fails.
    static ProfileStore open();
    static ProfileStore open(const platform::UserDirsEnv& env,
                             platform::UserDirsRules rules = platform::kHostUserDirsRules);

    const std::filesystem::path& root() const { return root_; }

    // Profile names of a model (entries "<name>.toml", folders too), ascending by UTF-8 bytes.
    // A missing or unreadable folder, or a refused model id, gives an empty list.
    std::vector<std::string> list(std::string_view model_id) const;

    // Reads and parses one profile.
    Result<DeviceConfig> load(std::string_view model_id, std::string_view name) const;

    // Creates the model folder (with parents) and writes the profile, replacing an existing one
    // whole.
    Status save(std::string_view model_id, std::string_view name, const DeviceConfig& config) const;

    // Removes, in every model folder, the temporary files of saves whose process has ended.
    void remove_stale_temporaries() const;

    // Deletes one profile file. A profile that does not exist is success, also one deleted by a
    // concurrent call between the check and the unlink; a folder in its place is an error and
    // stays.
    Status remove(std::string_view model_id, std::string_view name) const;

    // The stored profile matching a device's current configuration:
    //  - none kind (shifter): none;
    //  - button box: by slot number, the first name whose text before its first '-' reads as
    //    `slot_index` ("+"? digits, at most 255); "Default Profile" for slot 255 or no match;
    //  - every other kind: the first listed profile whose configuration equals `current`, else
    //    "Default Profile" when `model_default` equals it, else none.
    // A `current` of another family than `kind` gives none. Unreadable profiles never match.
    std::optional<std::string> find_active(ConfigKind kind, std::string_view model_id, const DeviceConfig& current,
                                           const std::optional<DeviceConfig>& model_default) const;

private:
    void remove_stale_temporaries_in(const std::filesystem::path& dir) const;
    void log_unreadable(const std::filesystem::path& path, const Error& why) const;

    std::filesystem::path root_;
    ProfileStoreSeams seams_;
};

// Appends every name of `source` except "Default Profile" to `target`, in order.
void without_default_profile(std::vector<std::string>& target, std::vector<std::string> source);

} // namespace tessard::device
