// The read side of the catalog: the owner's snapshot (every skill version,
// rule version and installation, the 100 newest receipts and the precedence
// sentence), an approved skill version with its files, the active standard
// rule, and the preview of any stored version whatever its state. Writes
// nothing. Replies are key-sorted JSON objects. Caller's connection and
// thread; no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::skills_catalog {

inline constexpr std::string_view PRECEDENCE =
    "Direct user request > project rules > global rules; product and safety invariants always apply.";

[[nodiscard]] Result<json::Value> list(storage::Connection& db, std::string_view owner);
[[nodiscard]] Result<json::Value> read_skill(storage::Connection& db, std::string_view owner,
                                             std::string_view skill_id, const std::optional<std::string>& digest);
[[nodiscard]] Result<json::Value> read_rule(storage::Connection& db, std::string_view owner, std::string_view rule_id,
                                            const std::optional<std::string>& project_id);
// The preview of one stored version on an open connection; preview_blocking
// opens the owner's connection first.
[[nodiscard]] Result<json::Value> preview(storage::Connection& db, std::string_view owner, std::string_view kind,
                                          std::string_view id, std::string_view digest);

}  // namespace talix::skills_catalog
