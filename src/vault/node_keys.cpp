// The node agent key store: mint and regenerate write the keyring before
// the database (a key no row names can never authenticate), revoke changes
// the database first and deletes the keyring entry after its commit. Every
// operation keeps one receipt, so a repeated request id is answered from it.
#include <nlohmann/json.hpp>

#include "base/failpoint.h"
#include "base/unicode.h"
#include "storage/sqlite.h"
#include "vault/agent_key_vocabulary.h"
#include "vault/store.h"
#include "vault/vocabulary.h"

namespace talix::vault {
namespace node_keys_detail {

Result<std::string> checked_agent_id(std::string_view agent_id) {
    const std::string_view trimmed = unicode::trim_whitespace(agent_id);
    bool ok = !trimmed.empty() && trimmed.size() <= 80 && !looks_like_credential(trimmed);
    for (char c : trimmed) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.' || c == ':' || c == '_';
        if (!allowed) ok = false;
    }
    if (!ok) return fail("vault_agent_id_invalid");
    return unicode::ascii_lower(trimmed);
}

json::Value scopes_value(const std::vector<std::string>& scopes) {
    json::Value array = json::Value::array();
    for (const std::string& scope : scopes) array.push_back(scope);
    return array;
}

}  // namespace node_keys_detail

Result<void> VaultStore::insert_node_agent_key_receipt(storage::Connection& db, std::string_view owner,
                                                       std::string_view receipt_id, std::string_view request_id,
                                                       std::string_view request_hash, std::string_view action,
                                                       const std::optional<std::string>& key_id,
                                                       std::string_view result, std::string_view detail_code,
                                                       std::string_view occurred_at) {
    auto done = db.execute(
        "INSERT INTO vault_agent_key_receipts (owner_account_ref, receipt_id, request_id, request_hash, action, key_id,"
        " result, detail_code, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        owner, receipt_id, request_id, request_hash, action, key_id, result, detail_code, occurred_at);
    if (!done) return fail("Unable to store TALIX Node key receipt: " + done.error());
    return {};
}

Result<std::optional<VaultStore::StoredNodeKeyOperation>> VaultStore::stored_node_agent_key_operation(
    std::string_view request_id, std::string_view request_hash, std::string_view action) {
    struct Row {
        std::string receipt_id, request_hash, action;
        std::optional<std::string> key_id;
    };
    auto row = m_db->query_one(
        "SELECT receipt_id, request_hash, action, key_id FROM vault_agent_key_receipts"
        " WHERE owner_account_ref = ?1 AND request_id = ?2",
        [](const storage::Statement& s) {
            return Row{s.column_text(0), s.column_text(1), s.column_text(2), s.column_optional_text(3)};
        },
        m_owner, request_id);
    if (!row) return fail("Unable to inspect TALIX Node key receipt: " + row.error());
    if (!*row) return std::optional<StoredNodeKeyOperation>();
    if ((*row)->request_hash != request_hash || (*row)->action != action)
        return fail("vault_agent_key_request_id_conflict");
    return std::optional<StoredNodeKeyOperation>(StoredNodeKeyOperation{(*row)->receipt_id, (*row)->key_id});
}

Result<NodeAgentKeyEntry> VaultStore::node_agent_key_entry(std::string_view key_id) {
    TRY(validate_agent_key_id(key_id));
    auto row = m_db->query_one(
        "SELECT key_id, agent_id, label, scopes_json, state, revision, created_at, updated_at, revoked_at, last_used_at"
        " FROM vault_agent_keys WHERE owner_account_ref = ?1 AND key_id = ?2",
        [](const storage::Statement& s) {
            return std::pair(NodeAgentKeyEntry{s.column_text(0), s.column_text(1), s.column_text(2), {},
                                               s.column_text(4), s.column_int64(5), s.column_text(6),
                                               s.column_text(7), s.column_optional_text(8),
                                               s.column_optional_text(9)},
                             s.column_text(3));
        },
        m_owner, key_id);
    if (!row) return fail("Unable to read TALIX Node agent key: " + row.error());
    if (!*row) return fail("vault_agent_key_not_found");
    auto& [entry, scopes_text] = **row;
    auto parsed = json::parse_strict(scopes_text);
    if (!parsed || !parsed->is_array()) return fail("vault_agent_key_scopes_storage_invalid");
    std::vector<std::string> scopes;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return fail("vault_agent_key_scopes_storage_invalid");
        scopes.push_back(item.get<std::string>());
    }
    entry.scopes = TRY(validate_agent_scopes(scopes));
    return std::move(entry);
}

Result<std::vector<NodeAgentKeyEntry>> VaultStore::node_agent_key_entries() {
    auto stmt = m_db->prepare(
        "SELECT key_id FROM vault_agent_keys WHERE owner_account_ref = ?1 ORDER BY state, label, agent_id, key_id");
    if (!stmt) return fail("Unable to list TALIX Node agent keys: " + stmt.error());
    if (auto bound = stmt->bind(1, m_owner); !bound) return fail("Unable to list TALIX Node agent keys: " + bound.error());
    std::vector<std::string> ids;
    for (;;) {
        auto step = stmt->step();
        if (!step) return fail("Unable to read TALIX Node agent key: " + step.error());
        if (*step == storage::Step::Done) break;
        ids.push_back(stmt->column_text(0));
    }
    std::vector<NodeAgentKeyEntry> entries;
    for (const std::string& id : ids) entries.push_back(TRY(node_agent_key_entry(id)));
    return entries;
}

Result<std::vector<NodeAgentKeyReceipt>> VaultStore::node_agent_key_receipts() {
    auto stmt = m_db->prepare(
        "SELECT receipt_id, request_id, action, key_id, result, detail_code, occurred_at FROM vault_agent_key_receipts"
        " WHERE owner_account_ref = ?1 ORDER BY occurred_at DESC, receipt_id DESC LIMIT ?2");
    if (!stmt) return fail("Unable to read TALIX Node key receipts: " + stmt.error());
    if (auto bound = stmt->bind_all(m_owner, std::int64_t{100}); !bound)
        return fail("Unable to read TALIX Node key receipts: " + bound.error());
    std::vector<NodeAgentKeyReceipt> out;
    for (;;) {
        auto step = stmt->step();
        if (!step) return fail("Unable to read TALIX Node key receipt: " + step.error());
        if (*step == storage::Step::Done) break;
        out.push_back(NodeAgentKeyReceipt{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                                          stmt->column_optional_text(3), stmt->column_text(4), stmt->column_text(5),
                                          stmt->column_text(6)});
    }
    return out;
}

Result<NodeAgentKeyMutationOutcome> VaultStore::replayed_key_outcome(const StoredNodeKeyOperation& stored) {
    if (!stored.key_id) return fail("vault_agent_key_receipt_invalid");
    return NodeAgentKeyMutationOutcome{TRY(node_agent_key_entry(*stored.key_id)), std::nullopt, stored.receipt_id,
                                       true};
}

Result<NodeAgentKeyMutationOutcome> VaultStore::mint_node_agent_key(std::string_view request_id,
                                                                    std::string_view agent_id, std::string_view label,
                                                                    const std::vector<std::string>& scopes) {
    TRY(validate_request_id(request_id));
    const std::string agent = TRY(node_keys_detail::checked_agent_id(agent_id));
    const std::string checked_label = TRY(validate_public_label("agent_key_label", label, 120));
    const std::vector<std::string> normalized = TRY(validate_agent_scopes(scopes));
    json::Value request = {{"action", "agent-key.mint"},
                           {"agentId", agent},
                           {"label", checked_label},
                           {"scopes", node_keys_detail::scopes_value(normalized)}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    if (auto stored = TRY(stored_node_agent_key_operation(request_id, request_hash, "agent-key.mint")))
        return replayed_key_outcome(*stored);

    const std::string key_id = new_agent_key_id();
    const std::string locator = new_agent_secret_ref();
    SecretString key = generate_node_agent_key();
    const std::string key_hash = hex_sha256(key.reveal());
    const std::string time = now();
    const std::string receipt_id = new_agent_key_receipt_id();
    TRY(m_secrets->store(NODE_AGENT_KEY_SERVICE, locator, key.reveal()));
    TALIX_FAILPOINT("vault.node_key.mint.secret_stored");

    const auto write = [&]() -> Result<void> {
        auto tx = storage::Transaction::begin(*m_db);
        if (!tx) return fail("Unable to begin TALIX Node key mint: " + tx.error());
        auto scopes_text = json::write_compact(node_keys_detail::scopes_value(normalized));
        if (!scopes_text) return fail("vault_agent_key_scopes_serialization_failed");
        if (auto done = m_db->execute(
                "INSERT INTO vault_agent_keys (owner_account_ref, key_id, agent_id, label, scopes_json, key_hash,"
                " secret_service, secret_ref, state, revision, created_at, updated_at, revoked_at, last_used_at)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'active', 1, ?9, ?9, NULL, NULL)",
                m_owner, key_id, agent, checked_label, *scopes_text, key_hash, NODE_AGENT_KEY_SERVICE, locator, time);
            !done) {
            if (done.error().find("agent_id") != std::string::npos) return fail("vault_agent_key_agent_already_exists");
            return fail("Unable to store TALIX Node agent key metadata: " + done.error());
        }
        TRY(insert_node_agent_key_receipt(*m_db, m_owner, receipt_id, request_id, request_hash, "agent-key.mint",
                                          key_id, "minted", "vault_agent_key_secret_shown_once", time));
        if (auto committed = tx->commit(); !committed)
            return fail("Unable to commit TALIX Node key mint: " + committed.error());
        return {};
    };
    if (auto written = write(); !written) {
        (void)m_secrets->delete_secret(NODE_AGENT_KEY_SERVICE, locator);
        return fail(written.error());
    }
    return NodeAgentKeyMutationOutcome{TRY(node_agent_key_entry(key_id)), std::move(key), receipt_id, false};
}

Result<NodeAgentKeySnapshot> VaultStore::list_node_agent_keys(std::string_view request_id) {
    TRY(validate_request_id(request_id));
    json::Value request = {{"action", "agent-key.list"}, {"accountRef", m_owner}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    NodeAgentKeySnapshot out;
    if (auto stored = TRY(stored_node_agent_key_operation(request_id, request_hash, "agent-key.list"))) {
        out.receipt_id = stored->receipt_id;
        out.idempotent = true;
    } else {
        out.receipt_id = new_agent_key_receipt_id();
        const std::string time = now();
        auto tx = storage::Transaction::begin(*m_db);
        if (!tx) return fail("Unable to begin TALIX Node key list: " + tx.error());
        TRY(insert_node_agent_key_receipt(*m_db, m_owner, out.receipt_id, request_id, request_hash, "agent-key.list",
                                          std::nullopt, "read", "vault_agent_key_metadata_listed", time));
        if (auto committed = tx->commit(); !committed)
            return fail("Unable to commit TALIX Node key list receipt: " + committed.error());
    }
    out.account_ref = m_owner;
    out.keys = TRY(node_agent_key_entries());
    out.receipts = TRY(node_agent_key_receipts());
    out.updated_at = now();
    return out;
}

Result<NodeAgentKeyMutationOutcome> VaultStore::revoke_node_agent_key(std::string_view request_id,
                                                                      std::string_view key_id,
                                                                      std::int64_t expected_revision) {
    TRY(validate_request_id(request_id));
    TRY(validate_agent_key_id(key_id));
    if (expected_revision <= 0) return fail("vault_agent_key_revision_invalid");
    json::Value request = {{"action", "agent-key.revoke"}, {"keyId", key_id}, {"expectedRevision", expected_revision}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    if (auto stored = TRY(stored_node_agent_key_operation(request_id, request_hash, "agent-key.revoke")))
        return replayed_key_outcome(*stored);

    auto locator = m_db->query_one(
        "SELECT secret_service, secret_ref FROM vault_agent_keys WHERE owner_account_ref = ?1 AND key_id = ?2",
        [](const storage::Statement& s) { return std::pair(s.column_text(0), s.column_text(1)); }, m_owner, key_id);
    if (!locator) return fail("Unable to read TALIX Node key locator: " + locator.error());
    if (!*locator) return fail("vault_agent_key_not_found");
    const std::string receipt_id = new_agent_key_receipt_id();
    const std::string time = now();
    {
        auto tx = storage::Transaction::begin(*m_db);
        if (!tx) return fail("Unable to begin TALIX Node key revocation: " + tx.error());
        if (auto done = m_db->execute(
                "UPDATE vault_agent_keys SET state = 'revoked', revision = revision + 1, revoked_at = ?4, updated_at = ?4"
                " WHERE owner_account_ref = ?1 AND key_id = ?2 AND revision = ?3 AND state = 'active'",
                m_owner, key_id, expected_revision, time);
            !done)
            return fail("Unable to revoke TALIX Node key: " + done.error());
        if (m_db->changes() != 1) return fail("vault_agent_key_revision_conflict_or_revoked");
        TRY(insert_node_agent_key_receipt(*m_db, m_owner, receipt_id, request_id, request_hash, "agent-key.revoke",
                                          std::string(key_id), "revoked", "vault_agent_key_revoked", time));
        if (auto committed = tx->commit(); !committed)
            return fail("Unable to commit TALIX Node key revocation: " + committed.error());
    }
    if (!m_secrets->delete_secret((*locator)->first, (*locator)->second)) {
        (void)m_db->execute(
            "UPDATE vault_agent_key_receipts SET detail_code = 'vault_agent_key_revoked_keyring_cleanup_pending'"
            " WHERE owner_account_ref = ?1 AND receipt_id = ?2",
            m_owner, receipt_id);
    }
    return NodeAgentKeyMutationOutcome{TRY(node_agent_key_entry(key_id)), std::nullopt, receipt_id, false};
}

Result<NodeAgentKeyMutationOutcome> VaultStore::regenerate_node_agent_key(std::string_view request_id,
                                                                          std::string_view key_id,
                                                                          std::int64_t expected_revision) {
    TRY(validate_request_id(request_id));
    TRY(validate_agent_key_id(key_id));
    if (expected_revision <= 0) return fail("vault_agent_key_revision_invalid");
    json::Value request = {
        {"action", "agent-key.regenerate"}, {"keyId", key_id}, {"expectedRevision", expected_revision}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    if (auto stored = TRY(stored_node_agent_key_operation(request_id, request_hash, "agent-key.regenerate")))
        return replayed_key_outcome(*stored);

    auto previous = m_db->query_one(
        "SELECT secret_service, secret_ref FROM vault_agent_keys WHERE owner_account_ref = ?1 AND key_id = ?2"
        " AND revision = ?3",
        [](const storage::Statement& s) { return std::pair(s.column_text(0), s.column_text(1)); }, m_owner, key_id,
        expected_revision);
    if (!previous) return fail("Unable to read TALIX Node key locator: " + previous.error());
    if (!*previous) return fail("vault_agent_key_revision_conflict");
    const std::string locator = new_agent_secret_ref();
    SecretString key = generate_node_agent_key();
    const std::string key_hash = hex_sha256(key.reveal());
    TRY(m_secrets->store(NODE_AGENT_KEY_SERVICE, locator, key.reveal()));
    const std::string time = now();
    const std::string receipt_id = new_agent_key_receipt_id();

    const auto write = [&]() -> Result<void> {
        auto tx = storage::Transaction::begin(*m_db);
        if (!tx) return fail("Unable to begin TALIX Node key regeneration: " + tx.error());
        if (auto done = m_db->execute(
                "UPDATE vault_agent_keys SET key_hash = ?4, secret_service = ?5, secret_ref = ?6, state = 'active',"
                " revision = revision + 1, revoked_at = NULL, last_used_at = NULL, updated_at = ?7"
                " WHERE owner_account_ref = ?1 AND key_id = ?2 AND revision = ?3",
                m_owner, key_id, expected_revision, key_hash, NODE_AGENT_KEY_SERVICE, locator, time);
            !done)
            return fail("Unable to regenerate TALIX Node key: " + done.error());
        if (m_db->changes() != 1) return fail("vault_agent_key_revision_conflict");
        TRY(insert_node_agent_key_receipt(*m_db, m_owner, receipt_id, request_id, request_hash, "agent-key.regenerate",
                                          std::string(key_id), "regenerated", "vault_agent_key_secret_shown_once",
                                          time));
        if (auto committed = tx->commit(); !committed)
            return fail("Unable to commit TALIX Node key regeneration: " + committed.error());
        return {};
    };
    if (auto written = write(); !written) {
        (void)m_secrets->delete_secret(NODE_AGENT_KEY_SERVICE, locator);
        return fail(written.error());
    }
    (void)m_secrets->delete_secret((*previous)->first, (*previous)->second);
    return NodeAgentKeyMutationOutcome{TRY(node_agent_key_entry(key_id)), std::move(key), receipt_id, false};
}

}  // namespace talix::vault
