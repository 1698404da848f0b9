// Whether a skill version is sensitive, whether a whole skill id is marked,
// and which version a mark on a skill binds to. Read-only, on the caller's
// connection and thread; no lock.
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

// The per-digest mark decides when present; else a per-skill mark of 1;
// else the manifest's reviewEvidence.sensitive when it is a boolean; else false.
[[nodiscard]] Result<bool> is_sensitive(storage::Connection& db, std::string_view owner, std::string_view skill_id,
                                        std::string_view digest, const json::Value& manifest);
[[nodiscard]] Result<bool> id_marked_sensitive(storage::Connection& db, std::string_view owner,
                                               std::string_view skill_id);
// The package's active digest, else its newest version's by created_at;
// none without a package or versions.
[[nodiscard]] Result<std::optional<std::string>> current_sensitivity_digest(storage::Connection& db,
                                                                            std::string_view owner,
                                                                            std::string_view skill_id);
// Whether a manifest value's reviewEvidence.sensitive is JSON true.
[[nodiscard]] bool claims_sensitive(const json::Value& review_evidence);

}  // namespace talix::skills_catalog
