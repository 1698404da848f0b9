// The package download of the Linux self-update: reads the channel's
// manifest, checks it against the version the user was shown, streams the
// package of one kind into the private update cache while counting and
// hashing it, and records the verified file. Runs on a blocking worker and
// holds OPERATION for its whole run.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "dispatcher/command.h"
#include "linux_updates/manifest.h"
#include "linux_updates/state.h"

namespace talix::linux_updates {

inline constexpr std::size_t PIECE_BYTES = 65536;

// The update cache inside the application cache folder.
[[nodiscard]] std::filesystem::path update_cache_folder(const std::filesystem::path& application_cache);

// The application cache folder: $XDG_CACHE_HOME (else ~/.cache) + "/talix-os";
// none without either.
[[nodiscard]] std::optional<std::filesystem::path> application_cache_folder();

[[nodiscard]] Result<Download> download(const std::filesystem::path& application_cache, Kind kind,
                                        std::string_view expected_version, const ReleaseChannel& channel);

// The update commands of this process: progress, download, reveal and
// restart. `reveal` shows a file in the file manager; `restart` ends the
// process and starts the program again.
struct ShellSeams {
    std::function<Result<void>(const std::filesystem::path&)> reveal;
    std::function<void()> restart;
};
[[nodiscard]] dispatcher::CommandTable command_table(ShellSeams seams);

}  // namespace talix::linux_updates
