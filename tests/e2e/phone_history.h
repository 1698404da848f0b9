// A phone's delivered history for the tests and benchmarks that start the
// real program over one: chained message-card events of one phone, signed
// with its Ed25519 key and appended by the push's own append
// (append_continuity_push_at) with the keys of the harness's keyring, so they
// are stored as a phone's push leaves them. Runs in the test's process, which
// must reach the harness's keyring and workspace (use_harness_session).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace talix::e2e {

// The account and device the planted history belongs to.
inline constexpr std::string_view PHONE_HISTORY_ACCOUNT = "account.7";
inline constexpr std::string_view PHONE_HISTORY_DEVICE = "device.phone.history";

// Appends `count` events to the workspace at `root` in pushes of 1,000, each
// push a stream of its own numbered from `next_stream` on (left at the next
// free number). The workspace's account must be signed in (account 7).
[[nodiscard]] Result<void> plant_phone_history(const std::filesystem::path& root, int& next_stream, int count);

// A second index of every event's position the ledger had in earlier builds;
// a start of this one drops it after its check of the storage.
inline constexpr std::string_view EARLIER_BUILD_INDEX = "idx_continuity_ledger_owner_stream_sequence";

// Lookup indexes of the ledger and its conflicts that earlier builds did
// not make: a start of this one builds them over the rows stored before.
inline constexpr std::string_view LATER_BUILD_INDEXES[] = {"idx_continuity_ledger_owner_occurred",
                                                          "idx_continuity_conflicts_owner_created"};

// Leaves the workspace at `root` (the program closed) as an earlier build's
// start leaves it: with that index and without these, and with the
// verification mark that start wrote over that schema (this process
// verifies the storage as that start did, which takes as long as a full
// check). The harness's keyring must be reachable, as for
// plant_phone_history.
[[nodiscard]] Result<void> leave_as_an_earlier_build(const std::filesystem::path& root);

}  // namespace talix::e2e
