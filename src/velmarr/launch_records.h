// The record a launch keeps while its tool runs, so that a start after a
// crash of this process stops what the launch left running (its scope, the
// tool and everything the tool started). A turn keeps its record beside its
// stream journal and a background job beside its log; the launches that have
// no such place (a model switch's activation run, a native runtime turn)
// keep theirs in one folder of the runtime directory, each removed once its
// tool has been reaped. Any thread; the sweep runs at start-up only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::velmarr {

// <runtime dir>/launches: the folder of the records below (0700).
[[nodiscard]] std::filesystem::path launch_record_folder(const std::filesystem::path& runtime_dir);

// The record of one running launch; dropping it removes the file.
class LaunchRecord {
public:
    // Records `pid` (its identity, and `kind` and `key` for a reader). A
    // launch whose tool has ended already gets an empty record. The error is
    // a sentence.
    [[nodiscard]] static Result<LaunchRecord> write(const std::filesystem::path& runtime_dir, std::string_view kind,
                                                    std::string_view key, pid_t pid);
    LaunchRecord() = default;
    LaunchRecord(LaunchRecord&& other) noexcept;
    LaunchRecord& operator=(LaunchRecord&& other) noexcept;
    LaunchRecord(const LaunchRecord&) = delete;
    LaunchRecord& operator=(const LaunchRecord&) = delete;
    ~LaunchRecord();

private:
    explicit LaunchRecord(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

// Start-up: stops the whole tree of every recorded launch whose leader still
// runs as recorded (SIGTERM, `grace`, SIGKILL, `grace` again) and removes the
// records. The number of launches stopped.
std::size_t stop_leftover_launches(const std::filesystem::path& runtime_dir, std::chrono::milliseconds grace);

}  // namespace talix::velmarr
