// Turn endings that are closed in memory but not yet on disk. When the write
// that closes a turn fails (a full or failing disk), the session keeps its
// ended state in memory, says so on its last line, and a writer thread tries
// again every second until a write of the store lands; then the line goes
// back to the turn's summary, the stream journal is dropped and the queue
// starts. Every other successful write of the store also carries the ending.
// All of it runs under the state lock except the queue start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmarr/runtime.h"
#include "velmarr/state/store.h"

namespace talix::velmarr {

// The last line of a session whose turn ended but could not be saved yet.
[[nodiscard]] std::string unsaved_ending_line(std::string_view write_error);

// Called with the state lock held, right after the write of `record`'s
// ending failed with `write_error`: keeps the ending for the writer thread
// (starting it when none runs) and shows the failure on the session.
// `start_next` says whether the queue starts once the ending is stored.
void keep_unsaved_ending(VelmarrRuntime& runtime, SessionRecord& record, std::string_view owner_account_ref,
                         std::uint64_t generation, std::string_view session_id, bool start_next,
                         std::string_view write_error);

// One attempt of the writer thread: writes the store when an ending waits.
// True when nothing waits any more (written now, or nothing was waiting).
bool write_unsaved_endings(VelmarrRuntime& runtime);

}  // namespace talix::velmarr
