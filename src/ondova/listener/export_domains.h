// The gated exports and the workspace tables each reads, shared by the pull
// route and the background peer sync so both count the same writes under
// the same domain rows and remember their marks for the same holder: an
// export either of them ran is not run again by the other while nothing it
// reads changed. Constants only; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ondova/listener/export_gate.h"

namespace talix::ondova::listener {

inline constexpr std::string_view VAULT_TABLES[] = {"vault_entries", "vault_tombstones", "vault_device_identity"};
inline constexpr std::string_view PROJECTS_TABLES[] = {"projects"};
inline constexpr std::string_view AGENTS_TABLES[] = {"agents", "ondova_continuity_contacts_agents"};
inline constexpr std::string_view ZURIRORER_TABLES[] = {"zurirorer_work_events"};
// With the Ruvek state installed the agents export also reads the persona,
// whose row lives in this database too.
inline constexpr std::string_view AGENTS_WITH_RUVEK_TABLES[] = {"agents", "ondova_continuity_contacts_agents",
                                                                "ruvek_identity"};
inline constexpr ExportDomain VAULT_EXPORT{"vault", VAULT_TABLES};
inline constexpr ExportDomain PROJECTS_EXPORT{"projects", PROJECTS_TABLES};
inline constexpr ExportDomain AGENTS_EXPORT{"agents", AGENTS_TABLES};
inline constexpr ExportDomain ZURIRORER_EXPORT{"zurirorer", ZURIRORER_TABLES};

// The domain the background pass gates a publisher of that name by. Memory
// keeps its own change mark: it, and any other name, comes back without
// tables (always run). With the Ruvek state installed, agents are gated by
// their tables and the persona's (the pull route runs them in full then).
inline ExportDomain gated_export_domain(std::string_view publisher, bool ruvek_installed) {
    if (publisher == AGENTS_EXPORT.name && ruvek_installed)
        return ExportDomain{AGENTS_EXPORT.name, AGENTS_WITH_RUVEK_TABLES};
    for (const ExportDomain& domain : {VAULT_EXPORT, PROJECTS_EXPORT, AGENTS_EXPORT, ZURIRORER_EXPORT})
        if (domain.name == publisher) return domain;
    return ExportDomain{publisher, {}};
}

// Whose marks a pass compares with: the account at one authority revision,
// so a sign-in or a switch starts over.
inline std::string export_holder(std::string_view owner_account_ref, std::int64_t authority_revision) {
    std::string holder(owner_account_ref);
    holder += '@';
    holder += std::to_string(authority_revision);
    return holder;
}

}  // namespace talix::ondova::listener
