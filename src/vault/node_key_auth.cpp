#include "vault/node_key_auth.h"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "common/account_ref.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "storage/sqlite.h"
#include "vault/agent_key_vocabulary.h"
#include "vault/store.h"
#include "vault/vocabulary.h"

namespace talix::vault {
namespace node_key_auth_detail {

// The value of a hex digit, or 16 for any other byte.
constexpr std::array<std::uint8_t, 256> HEX_VALUES = [] {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = 16;
    for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<std::uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        table['a' + c] = static_cast<std::uint8_t>(10 + c);
        table['A' + c] = static_cast<std::uint8_t>(10 + c);
    }
    return table;
}();

// 64 hex digits as 32 bytes; anything else as 32 zero bytes, which no
// SHA-256 digest of a real key equals.
std::array<std::uint8_t, 32> decode_stored_hash(std::string_view text) {
    std::array<std::uint8_t, 32> out{};
    if (text.size() != 64) return out;
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const std::uint8_t high = HEX_VALUES[static_cast<unsigned char>(text[2 * i])];
        const std::uint8_t low = HEX_VALUES[static_cast<unsigned char>(text[2 * i + 1])];
        bad |= static_cast<std::uint8_t>((high | low) & 0x10);
        out[i] = static_cast<std::uint8_t>((high << 4) | (low & 0x0f));
    }
    if (bad != 0) out.fill(0);
    return out;
}

struct KeyRow {
    std::string key_id, agent_id, label, scopes_json, key_hash, state;
};

}  // namespace node_key_auth_detail

Result<AuthenticatedNodeAgentKey> check_node_agent_key(storage::Connection& db, std::string_view owner_account_ref,
                                                       std::string_view presented_key,
                                                       std::string_view required_scope) {
    namespace d = node_key_auth_detail;
    TRY(common::validate_account_ref(owner_account_ref));
    if (std::find(NODE_SCOPES.begin(), NODE_SCOPES.end(), required_scope) == NODE_SCOPES.end())
        return fail(std::string(FORBIDDEN_NODE_SCOPE));
    const crypto::Sha256Digest digest = crypto::sha256(presented_key);
    // Every key of the owner, whatever its state, is compared: no early exit,
    // and only the first match is kept.
    std::optional<std::string> match;
    auto scanned = db.query_all_cached(
        "SELECT key_id, key_hash FROM vault_agent_keys WHERE owner_account_ref = ?1 ORDER BY key_id",
        [&](const storage::Statement& s) {
            const auto stored = d::decode_stored_hash(s.column_view(1));
            const bool equal = constant_time_digest_eq(stored, digest);
            if (equal && !match) match = s.column_text(0);
            return 0;
        },
        owner_account_ref);
    if (!scanned || !match) return fail(std::string(UNAUTHORIZED_NODE_KEY));
    auto row = db.query_one_cached(
        "SELECT key_id, agent_id, label, scopes_json, key_hash, state FROM vault_agent_keys"
        " WHERE owner_account_ref = ?1 AND key_id = ?2",
        [](const storage::Statement& s) {
            return d::KeyRow{s.column_text(0), s.column_text(1), s.column_text(2),
                             s.column_text(3), s.column_text(4), s.column_text(5)};
        },
        owner_account_ref, *match);
    if (!row || !*row) return fail(std::string(UNAUTHORIZED_NODE_KEY));
    const d::KeyRow& key = **row;
    if (key.state != "active") return fail(std::string(UNAUTHORIZED_NODE_KEY));
    auto parsed = json::parse_strict(key.scopes_json);
    if (!parsed || !parsed->is_array()) return fail(std::string(UNAUTHORIZED_NODE_KEY));
    std::vector<std::string> stored_scopes;
    for (const auto& item : *parsed) {
        if (!item.is_string()) return fail(std::string(UNAUTHORIZED_NODE_KEY));
        stored_scopes.push_back(item.get<std::string>());
    }
    auto scopes = validate_agent_scopes(stored_scopes);
    if (!scopes) return fail(std::string(UNAUTHORIZED_NODE_KEY));
    if (std::find(scopes->begin(), scopes->end(), required_scope) == scopes->end())
        return fail(std::string(FORBIDDEN_NODE_SCOPE));
    return AuthenticatedNodeAgentKey{key.key_id, key.agent_id, key.label, std::move(*scopes),
                                     std::string(owner_account_ref)};
}

namespace node_key_auth_detail {

Result<void> stamp_use(storage::Connection& db, const AuthenticatedNodeAgentKey& key, const std::string& at) {
    if (auto stamped = db.execute_cached(
            "UPDATE vault_agent_keys SET last_used_at=?3, updated_at=?3 WHERE owner_account_ref=?1 AND key_id=?2"
            " AND state='active'",
            key.owner_account_ref, key.key_id, at);
        !stamped)
        return fail("node_key_usage_update_failed");
    // A revocation that landed between the read and the stamp leaves no
    // active row to stamp: the key is refused, not let through.
    if (db.changes() != 1) return fail(std::string(UNAUTHORIZED_NODE_KEY));
    return {};
}

// The receipt row of a served request, inside the caller's transaction.
Result<std::string> insert_receipt(storage::Connection& db, const AuthenticatedNodeAgentKey& key,
                                   std::string_view action, std::string_view result, std::string_view detail_code,
                                   const std::string& occurred_at) {
    const std::string receipt_id = new_agent_key_receipt_id();
    const std::string request_id = "request.node.http." + crypto::Uuid::random_v4().compact();
    json::Value request = {{"action", action}, {"keyId", key.key_id}, {"receiptId", receipt_id}, {"result", result}};
    const std::string request_hash = TRY(canonical_request_hash(request));
    TRY(VaultStore::insert_node_agent_key_receipt(db, key.owner_account_ref, receipt_id, request_id, request_hash,
                                                  action, key.key_id, result, detail_code, occurred_at));
    return receipt_id;
}

}  // namespace node_key_auth_detail

Result<AuthenticatedNodeAgentKey> authenticate_node_agent_key(storage::Connection& db,
                                                              std::string_view owner_account_ref,
                                                              std::string_view presented_key,
                                                              std::string_view required_scope) {
    auto key = TRY(check_node_agent_key(db, owner_account_ref, presented_key, required_scope));
    TRY(node_key_auth_detail::stamp_use(db, key, now()));
    return key;
}

Result<std::string> record_node_agent_key_use(storage::Connection& db, const AuthenticatedNodeAgentKey& key,
                                              std::string_view action, std::string_view result,
                                              std::string_view detail_code) {
    const std::string occurred_at = now();
    auto tx = storage::Transaction::begin(db);
    if (!tx) return fail("Unable to begin TALIX Node HTTP receipt: " + tx.error());
    TRY(node_key_auth_detail::stamp_use(db, key, occurred_at));
    const std::string receipt_id =
        TRY(node_key_auth_detail::insert_receipt(db, key, action, result, detail_code, occurred_at));
    if (auto committed = tx->commit(); !committed)
        return fail("Unable to commit TALIX Node HTTP receipt: " + committed.error());
    return receipt_id;
}

Result<std::string> record_node_agent_key_http_receipt(storage::Connection& db, const AuthenticatedNodeAgentKey& key,
                                                       std::string_view action, std::string_view result,
                                                       std::string_view detail_code) {
    const std::string occurred_at = now();
    auto tx = storage::Transaction::begin(db);
    if (!tx) return fail("Unable to begin TALIX Node HTTP receipt: " + tx.error());
    const std::string receipt_id =
        TRY(node_key_auth_detail::insert_receipt(db, key, action, result, detail_code, occurred_at));
    if (auto committed = tx->commit(); !committed)
        return fail("Unable to commit TALIX Node HTTP receipt: " + committed.error());
    return receipt_id;
}

}  // namespace talix::vault
