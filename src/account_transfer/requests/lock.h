// The step lock: the file transfer.lock in the transfer state folder, whose
// existence means that a transfer step which changes data is running on this
// computer and whose content is the holder's process id. Held by one step
// (one thread) from acquire until the Lock is dropped. Callers of acquire
// take turns through an flock on "transfer.lock.guard" beside it.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace talix::account_transfer::requests {

inline constexpr std::string_view LOCK_HELD = "Another account transfer step is running on this computer";

class Lock {
public:
    // Makes the state folder owner-only, then creates the lock file
    // exclusively. A file naming no live process is stale: it is taken over
    // once per call; a live holder (this process included) is refused.
    [[nodiscard]] static Result<Lock> acquire(const std::filesystem::path& state_folder);

    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // Removes the lock file; a failure to remove it is ignored.
    ~Lock();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

private:
    explicit Lock(std::filesystem::path path) noexcept : m_path(std::move(path)) {}
    void release() noexcept;
    std::filesystem::path m_path;
};

}  // namespace talix::account_transfer::requests
