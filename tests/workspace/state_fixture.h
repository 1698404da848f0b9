// A temporary workspace with the real core tables in system/talix.db and the
// durable account authority row (signed out, revision 0) that the provider
// section is read under, and helpers that seed rows, shared by the state
// document and snapshot tests.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "ondova/migrations/migration.h"
#include "ondova/migrations/runner.h"
#include "workspace/app_state.h"
#include "workspace/core_schema.h"
#include "workspace/database.h"
#include "storage/sqlite.h"
#include "support/temp_dir.h"

namespace talix::test {

class StateWorkspace {
public:
    StateWorkspace() : m_dir(must(TempDir::create("talix-state"))) {
        std::filesystem::create_directories(root() / "system");
        m_db.emplace(must(workspace::open_database(root())));
        must(workspace::create_core_tables(*m_db));
        must(m_db->exec(
            "CREATE TABLE ondova_account_authority (id TEXT PRIMARY KEY CHECK (id = 'default'), "
            "active_account_ref TEXT, authority_revision INTEGER NOT NULL, transition_state TEXT NOT NULL, "
            "updated_at TEXT NOT NULL);"
            "INSERT INTO ondova_account_authority VALUES ('default', NULL, 0, 'signed_out', '2026-01-01T00:00:00Z')"));
    }

    const std::filesystem::path& root() const { return m_dir.path(); }
    storage::Connection& db() { return *m_db; }

    void exec(const std::string& sql) { must(m_db->exec(sql)); }

    // The continuity schema, for a state read under a signed-in account: its
    // phone-link summary is read from the tables this creates.
    void add_continuity_schema() {
        must(ondova::migrations::create_ledger(*m_db));
        must(ondova::migrations::apply_all(*m_db, ondova::migrations::MIGRATIONS));
    }

    void add_receipt(const std::string& id, const std::string& timestamp, const std::string& action) {
        must(m_db->execute("INSERT INTO receipts (id, timestamp, action, target, result, proof) "
                           "VALUES (?1, ?2, ?3, 'target', 'ok', 'mode=read-only')",
                           id, timestamp, action));
    }

    template <class T>
    static T must(Result<T> value) {
        if (!value) throw std::runtime_error(value.error());
        return std::move(*value);
    }
    static void must(Result<void> value) {
        if (!value) throw std::runtime_error(value.error());
    }

private:
    TempDir m_dir;
    std::optional<storage::Connection> m_db;
};

// Services with the signed-in owner fixed.
inline workspace::StateServices signed_in_as(std::string owner_account_ref) {
    workspace::StateServices services;
    services.signed_in_owner = [owner = std::move(owner_account_ref)](storage::Connection&)
        -> Result<std::optional<std::string>> { return std::optional<std::string>(owner); };
    return services;
}

// The load-time values (seat, productivity and account times, and the times
// of the default provider, vault and phone-link records) fixed, so a loaded
// document can be compared byte for byte.
inline void pin_times(workspace::AppState& state, const std::string& time) {
    for (auto& seat : state.agent_seats) {
        seat.updated_at = time;
        seat.tool_policy.updated_at = time;
    }
    state.productivity.updated_at = time;
    state.account.updated_at = time;
    for (json::Ordered* record : {&state.provider, &state.memory_vault, &state.ondova_sync}) {
        if (record->contains("updatedAt")) (*record)["updatedAt"] = time;
    }
    if (state.ondova_sync.contains("talixNodeMemory")) state.ondova_sync["talixNodeMemory"]["updatedAt"] = time;
}

}  // namespace talix::test
