// The gated exports and the workspace tables each reads, shared by the pull
// route and the background peer sync so both count the same writes under
// the same domain rows and remember their marks for the same holder: an
// export either of them ran is not run again by the other while nothing it
// reads changed. Constants only; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ondova/export_gate/export_gate.h"

namespace talix::ondova::listener {

inline constexpr std::string_view VAULT_TABLES[] = {"vault_entries", "vault_tombstones", "vault_device_identity"};
inline constexpr std::string_view PROJECTS_TABLES[] = {"projects"};
inline constexpr std::string_view AGENTS_TABLES[] = {"agents", "ondova_continuity_contacts_agents"};
inline constexpr std::string_view ZURIRORER_TABLES[] = {"zurirorer_work_events"};
inline constexpr ExportDomain VAULT_EXPORT{"vault", VAULT_TABLES};
inline constexpr ExportDomain PROJECTS_EXPORT{"projects", PROJECTS_TABLES};
inline constexpr ExportDomain AGENTS_EXPORT{"agents", AGENTS_TABLES};
inline constexpr ExportDomain ZURIRORER_EXPORT{"zurirorer", ZURIRORER_TABLES};

// The domain a publisher of that name is gated by, as the pull route gates
// it. Memory keeps its own change mark, and agents read the Ruvek store
// (through its keys) while its state is installed: both, and any other
// name, come back without tables (always run).
inline ExportDomain gated_export_domain(std::string_view publisher, bool ruvek_installed) {
    for (const ExportDomain& domain : {VAULT_EXPORT, PROJECTS_EXPORT, AGENTS_EXPORT, ZURIRORER_EXPORT}) {
        if (domain.name != publisher) continue;
        if (domain.name == AGENTS_EXPORT.name && ruvek_installed) break;
        return domain;
    }
    return ExportDomain{publisher, {}};
}

// Makes the counter table, its rows and the triggers of every gated domain
// above whose tables exist, in one transaction (a savepoint inside the
// caller's). The workspace runs it with its schema: made later, at the first
// export, they would change the schema after start-up had checked it. Once
// made, a second run writes nothing.
[[nodiscard]] Result<void> ensure_gated_export_counters(storage::Connection& db);

// Whose marks a pass compares with: the account at one authority revision,
// so a sign-in or a switch starts over.
inline std::string export_holder(std::string_view owner_account_ref, std::int64_t authority_revision) {
    std::string holder(owner_account_ref);
    holder += '@';
    holder += std::to_string(authority_revision);
    return holder;
}

}  // namespace talix::ondova::listener
