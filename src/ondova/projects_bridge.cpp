#include "ondova/projects_bridge.h"

#include <optional>

#include "accounts/account_authority.h"
#include "base/json.h"
#include "base/unicode.h"
#include "ondova/continuity_bridge.h"
#include "ondova/crypto/operation_keys.h"
#include "ondova/crypto/os_key_store.h"
#include "ondova/ledger/records.h"
#include "ondova/projection/domains.h"
#include "storage/sqlite.h"
#include "workspace/projects.h"

namespace talix::ondova::projects_bridge {

namespace {

using accounts::authority::ActiveAccountAuthority;

// One row of the account's project registry as the bridge reads it.
struct ProjectRow {
    std::string id;
    std::string name;
    std::string status;
    std::optional<std::string> goal_md;
    std::int64_t revision = 0;
    bool tombstone = false;
    std::string updated_at;
    std::optional<std::string> source_device_id;
};

ProjectRow project_row(const storage::Statement& row) {
    ProjectRow project;
    project.id = row.column_text(0);
    project.name = row.column_text(1);
    project.status = row.column_text(2);
    project.goal_md = row.column_optional_text(3);
    project.revision = row.column_int64(4);
    project.tombstone = row.column_int64(5) != 0;
    project.updated_at = row.column_text(6);
    project.source_device_id = row.column_optional_text(7);
    return project;
}

std::string trimmed_prefix(std::string_view text, std::size_t characters) {
    return std::string(unicode::first_scalars(unicode::trim_whitespace(text), characters));
}

class ProjectDomain final : public bridge::BridgeDomain {
public:
    ProjectDomain(std::vector<ProjectRow> rows, std::string_view device_id)
        : m_rows(std::move(rows)), m_device_id(device_id) {}

    std::size_t size() const override { return m_rows.size(); }

    // Rows of this installation only; an invalid one stops the run even when
    // an earlier version of it was published.
    Result<std::optional<std::string>> material(std::size_t index) override {
        const ProjectRow& row = m_rows[index];
        if (!row.source_device_id || *row.source_device_id != m_device_id) return std::optional<std::string>();
        if (!ledger::is_contract_identifier(row.id)) return fail(std::string(PROJECT_ID_NOT_CONTRACT));
        TRY(workspace::validate_project_status(row.status));
        if (trimmed_prefix(row.name, MAX_TITLE_CHARACTERS).empty()) return fail(std::string(PROJECT_TITLE_REQUIRED));
        return row.id + ":" + std::to_string(row.revision) + ":" + (row.tombstone ? "true" : "false") + ":" +
               row.updated_at;
    }

    Result<bridge::BridgeEvent> event(std::size_t index, std::string_view) override {
        const ProjectRow& row = m_rows[index];
        bridge::BridgeEvent event;
        event.hlc.wall_time = row.updated_at;
        event.hlc.counter = row.revision < 0 ? 0 : row.revision;
        event.occurred_at = row.updated_at;
        event.entity_id = row.id;
        event.revision = row.revision < 1 ? 1 : row.revision;
        event.tombstone = row.tombstone;
        event.correlation_id = row.id;
        event.payload.domain = "projects";
        event.payload.event_type = row.tombstone ? "project.tombstoned" : "project.upserted";
        event.payload.entity_id = row.id;
        json::Value data = json::Value::object();
        data["itemId"] = row.id;
        data["projectId"] = row.id;
        data["title"] = trimmed_prefix(row.name, MAX_TITLE_CHARACTERS);
        data["status"] = row.status;
        data["ownerAgentId"] = "ruvek";
        if (row.goal_md) {
            std::string summary = trimmed_prefix(*row.goal_md, MAX_SUMMARY_CHARACTERS);
            if (!summary.empty()) data["summary"] = std::move(summary);
        }
        event.payload.data = std::move(data);
        event.received_at = row.updated_at;
        return event;
    }

private:
    std::vector<ProjectRow> m_rows;
    std::string_view m_device_id;
};

}  // namespace

Result<std::string> projects_continuity_stream_id(std::string_view account_ref, std::string_view device_id) {
    return bridge::domain_stream_id(PROJECTS_STREAM_PREFIX, "projectsStreamId", account_ref, device_id);
}

namespace {

// Steps after the authority check and the table: one run over the account's
// rows, signed by `signer`.
Result<std::int64_t> publish_projects(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                      bridge::BridgeSigner& signer, const ActiveAccountAuthority& authority) {
    auto rows = TRY(db.query_all_cached(
        "SELECT id, name, status, goal_md, revision, tombstone, updated_at, source_device_id FROM projects "
        "WHERE owner_account_ref=?1 ORDER BY updated_at ASC, id ASC",
        project_row, authority.owner_account_ref));
    if (rows.empty()) return 0;
    const std::string& device_id = signer.identity().device_id;
    std::string stream_id = TRY(projects_continuity_stream_id(authority.owner_account_ref, device_id));
    ProjectDomain domain(std::move(rows), device_id);
    const bridge::BridgeRun run{
        .db = db,
        .keys = keys,
        .signing = signer,
        .authority = authority,
        .stream_id = std::move(stream_id),
        .event_id_prefix = PROJECT_EVENT_ID_PREFIX,
        .begin_prefix = "Unable to begin project continuity materialization: ",
        .commit_prefix = "Unable to commit project continuity events: ",
    };
    const std::uint64_t count = TRY(bridge::materialize_bridge_events(run, domain));
    return static_cast<std::int64_t>(count);
}

}  // namespace

Result<std::int64_t> materialize_project_continuity_events_for_authority(storage::Connection& db,
                                                                        const ActiveAccountAuthority& authority) {
    crypto::OsContinuityKeyStore keyring;
    crypto::OperationKeyCache keys(keyring);
    return materialize_project_continuity_events_with_keys(db, keys, authority);
}

Result<std::int64_t> materialize_project_continuity_events_with_keys(storage::Connection& db,
                                                                    crypto::ContinuityKeyStore& keys,
                                                                    const ActiveAccountAuthority& authority) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(communications::ensure_projects_table(db));
    // No identity is created here: an installation that never paired has
    // nothing to publish. The identity's key is checked when it signs.
    auto signer = TRY(bridge::row_bridge_signer(db));
    if (!signer) return 0;
    const auto own = TRY(db.query_one_cached(
        "SELECT COUNT(*) FROM projects WHERE owner_account_ref = ?1 AND source_device_id = ?2",
        [](const storage::Statement& row) { return row.column_int64(0); }, authority.owner_account_ref,
        signer->identity().device_id));
    if (!own || *own == 0) return 0;
    return publish_projects(db, keys, *signer, authority);
}

Result<std::int64_t> materialize_project_continuity_events_with_identity(storage::Connection& db,
                                                                        crypto::ContinuityKeyStore& keys,
                                                                        const bridge::BridgeSigning& signing,
                                                                        const ActiveAccountAuthority& authority) {
    TRY(accounts::authority::assert_unchanged(db, authority));
    TRY(communications::ensure_projects_table(db));
    bridge::BridgeSigner signer(signing);
    return publish_projects(db, keys, signer, authority);
}

Result<void> ingest_project_continuity_events_for_authority(
    storage::Connection& db, const std::vector<ledger::ContinuityEventEnvelope>& events,
    const ActiveAccountAuthority& authority) {
    return bridge::ingest_bridge_events(db, events, authority, "projects", true,
                                        [&](const ledger::ContinuityEventEnvelope& envelope) {
                                            return communications::project_continuity_project(db, envelope);
                                        });
}

}  // namespace talix::ondova::projects_bridge
