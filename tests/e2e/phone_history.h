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

}  // namespace talix::e2e
