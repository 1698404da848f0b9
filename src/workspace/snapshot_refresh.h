// Keeps the snapshot files current with what a session changes outside the
// commands that write them (the phone link's requests stamp its activity and
// bring records from the phone): an ask refreshes them from the database a
// short while later, once for every burst of asks, so the next start finds
// them as the session left them and writes none. One named thread per
// process, started at the first ask and ended by stop_snapshot_refreshes or
// when the process ends; any thread may ask.
#pragma once

#include <chrono>
#include <filesystem>

namespace talix::workspace {

// How long after the first ask of a burst the files are refreshed; asks made
// until then are served by that refresh.
inline constexpr std::chrono::milliseconds SNAPSHOT_REFRESH_DELAY{1000};

// Refreshes the snapshot files of `root` (refresh_snapshot_files) within
// SNAPSHOT_REFRESH_DELAY, unless a refresh of it is already due. A failure is
// left to the next refresh or start.
void refresh_snapshot_files_soon(const std::filesystem::path& root);

// Returns once every refresh asked for before the call has run (for tests).
void wait_for_snapshot_refreshes();

// Ends the refreshes for the rest of the process: one under way finishes,
// the ones only due are dropped, the thread is joined, and later asks are
// ignored. For the exit, before it writes the files itself.
void stop_snapshot_refreshes();

}  // namespace talix::workspace
