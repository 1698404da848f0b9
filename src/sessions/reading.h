// The agents' reads of the index: listing, full-text search and reading a
// session's turns back from the transcript's stored byte ranges, and the
// display title derived from a session's first user turn. Every text read
// from a transcript leaves with its credentials replaced. Sealed sessions
// and sessions whose transcript is not present never appear here. No lock
// of its own; any thread, on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::sessions {

inline constexpr std::string_view INVALID_QUERY = "invalid session query";
inline constexpr std::string_view SESSION_NOT_FOUND = "session not found";
inline constexpr std::string_view HELD_BY_SEAL = "session held by owner seal";
inline constexpr std::string_view TURN_TOO_LONG = "transcript turn exceeds read limit";
inline constexpr std::string_view SOURCE_MISSING = "transcript source missing";
inline constexpr std::int64_t MAX_TURN_READ = 8388608;

[[nodiscard]] Result<json::Value> list_filtered(storage::Connection& db, const std::optional<std::string>& runtime,
                                                const std::optional<std::string>& project,
                                                const std::optional<std::string>& since, std::uint64_t limit);
[[nodiscard]] Result<json::Value> search_filtered(storage::Connection& db, std::string_view query,
                                                  const std::optional<std::string>& runtime,
                                                  const std::optional<std::string>& project,
                                                  const std::optional<std::string>& since, std::uint64_t limit);
[[nodiscard]] Result<json::Value> read_with_tools(storage::Connection& db, std::string_view id,
                                                  std::int64_t first_turn, std::uint64_t turn_limit,
                                                  std::uint64_t char_budget, bool include_tools);
[[nodiscard]] std::optional<std::string> display_title(storage::Connection& db, std::string_view key,
                                                       std::string_view runtime);
[[nodiscard]] Result<std::string> excerpt(storage::Connection& db, std::string_view file_path,
                                          std::int64_t byte_offset, std::int64_t byte_len, std::string_view runtime,
                                          std::uint64_t char_limit);

}  // namespace talix::sessions
