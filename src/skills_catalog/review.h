// The owner's decisions: approve or deny a pending skill or rule version,
// activate another approved skill version, revoke a skill and remove its
// installed copies. Each decision carries the revision its caller last saw
// and is one deferred transaction with its receipt; the guards in its
// statements (the expected revision, state='pending', the approved-version
// test) let at most one of two decisions against one revision commit.
// Installation and removal run after the commit, outside the transaction;
// their failure is returned while the decision stays. Caller's connection
// and thread; no lock of its own (the install lock orders the file work).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::skills_catalog {

inline constexpr std::string_view REVOKE_DETAIL = "MCP reads disabled; local projections require removal";

// {"installations": report, "reviewed": true}.
[[nodiscard]] Result<json::Value> review(storage::Connection& db, std::string_view owner, std::string_view kind,
                                         std::string_view id, std::string_view digest, std::int64_t expected_revision,
                                         bool approve);
// {"activated": true, "installations": report}.
[[nodiscard]] Result<json::Value> activate(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                           std::string_view digest, std::int64_t expected_revision);
// Revokes the package at the expected revision with its receipt; touches no
// version and no installation.
[[nodiscard]] Result<void> revoke(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                  std::int64_t expected_revision, std::string_view actor);
// revoke, then remove_projections: {"projections": report, "state": "withdrawn"}.
[[nodiscard]] Result<json::Value> withdraw(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                           std::int64_t expected_revision, std::string_view actor);
// Copies title and description (skill) or title, source pointer and priority
// (rule) of the version's manifest into its package or rule set.
[[nodiscard]] Result<void> sync_active_metadata(storage::Connection& db, std::string_view owner, std::string_view kind,
                                                std::string_view id, std::string_view digest);
// Rolls back every recorded installation of the skill (all rows read before
// any removal); one element per row, a failing row as
// {"error","machine","runtime","state":"error"}.
[[nodiscard]] Result<json::Value> remove_projections(storage::Connection& db, std::string_view owner,
                                                     std::string_view skill_id, std::string_view actor);

}  // namespace talix::skills_catalog
