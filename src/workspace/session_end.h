// What a session leaves settled before the process ends, so that the next
// start finds nothing of this session's left to write: the phone link's
// storage mark over what the session changed in the protected storage, and
// the account's memory database copied out of its write-ahead log. Called
// once by the exit, on the main thread, after everything that writes has
// stopped; best effort (what fails here the next start does as before).
#pragma once

#include <cstdint>
#include <filesystem>

namespace talix::workspace {

// A session that changed more rows than this leaves their check to the next
// start, which shows its progress: the exit does not wait for it.
inline constexpr std::int64_t EXIT_CHECKED_CHANGES = 5000;

void settle_storage_before_exit(const std::filesystem::path& root);

}  // namespace talix::workspace
