// The member export selection: per account, the imported agent ids the agent
// context export is limited to (table ondova_agent_export_scope, one row
// "default" per account). No stored row means the export is unscoped. Runs on
// the caller's thread and connection, inside whatever transaction it holds.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::communications {

struct OndovaMemberExportSelection {
    std::vector<std::string> included_member_ids;
    std::optional<std::string> updated_at;
    bool scoped = false;

    friend bool operator==(const OndovaMemberExportSelection&, const OndovaMemberExportSelection&) = default;
};

// {"scoped", "includedMemberIds", "updatedAt"}, an absent time as null.
void to_json(json::Ordered& out, const OndovaMemberExportSelection& selection);

inline constexpr std::string_view SELECTION_INVALID_PREFIX = "Stored Ondova member export selection is invalid: ";

// The signed-in account's stored selection; none when nobody is signed in or
// nothing is stored. A stored list that is not an array of strings fails with
// SELECTION_INVALID_PREFIX and the reader's error.
[[nodiscard]] Result<std::optional<OndovaMemberExportSelection>> load_ondova_member_export_selection(
    storage::Connection& db);

// Stores the ids (ascending byte order, each once) as the account's selection,
// stamped now; needs a signed-in account.
[[nodiscard]] Result<OndovaMemberExportSelection> persist_ondova_member_export_selection(
    storage::Connection& db, const std::set<std::string>& agent_ids);

}  // namespace talix::ondova::communications
