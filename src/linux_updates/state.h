// The process-wide state of the Linux self-update: the progress of each
// package kind that the interface polls, the verified downloads by id, and the
// version whose system install was confirmed; and the guard that lets only one
// download or install run at a time. Nothing here is persisted. Any thread.
//
// Lock order: OPERATION (taken by a download or install for its whole run,
// only ever with try_lock) before STATE (held only for short reads and
// writes, never across file, network or process work).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::linux_updates {

enum class Kind { deb, appimage };

// "deb" and "appimage"; any other text is refused when arguments are read.
const dispatcher::EnumTable& enum_table(const Kind*);

[[nodiscard]] std::string_view kind_text(Kind kind);
[[nodiscard]] std::optional<Kind> kind_from_text(std::string_view text);

struct Download {
    std::string download_id;
    Kind kind = Kind::deb;
    std::string version;
    std::string file_name;
    std::uint64_t size = 0;
    std::string sha256;
};

struct Cached {
    Download download;
    std::filesystem::path path;
};

struct Progress {
    std::string phase = "idle";
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::optional<Download> download;
    std::optional<std::string> message;
};

struct Installed {
    std::string version;
    bool restart_required = true;
    std::string message;
};

[[nodiscard]] json::Ordered to_json(const Download& download);
[[nodiscard]] json::Ordered to_json(const Progress& progress);
[[nodiscard]] json::Ordered to_json(const Installed& installed);

inline constexpr std::string_view STATE_UNAVAILABLE = "Update state is unavailable.";
inline constexpr std::string_view OPERATION_BUSY = "Another update operation is already running.";

struct State {
    std::optional<std::string> installed_version;
    std::map<Kind, Progress> progress_by_kind;
    std::map<std::string, Cached, std::less<>> downloads;
};

// The one state and its lock, and the one-operation guard.
[[nodiscard]] PoisonableMutex& state_mutex();
[[nodiscard]] State& state_unlocked();
[[nodiscard]] PoisonableMutex& operation_mutex();

// Holds OPERATION for a download or install; OPERATION_BUSY at once when
// another holds it, or when an earlier holder ended abnormally.
[[nodiscard]] Result<PoisonableMutex::Guard> take_operation();

// Replaces the kind's progress; skipped without a word when the state is broken.
void update(Kind kind, std::string_view phase, std::uint64_t received, std::uint64_t total,
            std::optional<Download> download = std::nullopt, std::optional<std::string> message = std::nullopt);

// A copy of the verified download with that id.
[[nodiscard]] Result<Cached> cached(std::string_view download_id);

// Records a verified download.
[[nodiscard]] Result<void> record_download(const Cached& cached);

// Records the version whose system install was confirmed.
[[nodiscard]] Result<void> record_installed_version(std::string version);

[[nodiscard]] Result<Progress> read_linux_update_progress(Kind kind);

// Shows the verified file in the system file manager through `reveal`.
[[nodiscard]] Result<void> reveal_linux_update_package(
    std::string_view download_id, const std::function<Result<void>(const std::filesystem::path&)>& reveal);

// Checks that a confirmed install of this process is the program running now
// (the canonical paths of `installed_program` and `running_program` agree),
// then calls `restart`, which does not return in production.
[[nodiscard]] Result<void> restart_after_linux_update(const std::filesystem::path& installed_program,
                                                      const std::filesystem::path& running_program,
                                                      const std::function<void()>& restart);

}  // namespace talix::linux_updates
