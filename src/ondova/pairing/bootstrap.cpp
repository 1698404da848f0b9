#include "ondova/pairing/bootstrap.h"

#include <chrono>

#include "base/unicode.h"
#include "common/ids.h"
#include "crypto/uuid.h"
#include "dispatcher/record_codec.h"
#include "ondova/identity.h"
#include "ondova/pairing/session.h"
#include "ondova/pairing/setup_code.h"
#include "ondova/sync/ledger/store.h"
#include "ondova/transport/web_url.h"
#include "storage/sqlite.h"

namespace talix::ondova::pairing {

namespace {

namespace authority = accounts::authority;

bool is_refused_host(const transport::WebUrl& url) {
    if (url.ipv4) {
        const std::uint32_t address = *url.ipv4;
        return (address >> 24) == 127 || address == 0;
    }
    if (url.ipv6) {
        const auto& groups = *url.ipv6;
        bool head_zero = true;
        for (std::size_t i = 0; i < 7; ++i) head_zero = head_zero && groups[i] == 0;
        return head_zero && (groups[7] == 0 || groups[7] == 1);
    }
    std::string_view host = url.host;
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    if (unicode::ascii_lower(host) == "localhost") return true;
    return host.size() > 9 && host.ends_with(".localhost");
}

}  // namespace

std::optional<std::string> phone_reachable_https_base_url(std::string_view text) {
    auto url = transport::parse_web_url(unicode::trim_whitespace(text));
    if (!url || url->scheme != "https" || url->host.empty()) return std::nullopt;
    if (is_refused_host(*url)) return std::nullopt;
    url->path = "/";
    url->query.reset();
    url->fragment.reset();
    std::string out = transport::serialize_web_url(*url);
    while (out.ends_with('/')) out.pop_back();
    return out;
}

Result<std::string> canonical_primary_url(const listener::OndovaPairingServerInfo& server) {
    if (server.phone_ready) {
        for (const auto& transport : server.transports) {
            if ((transport.kind != "lan" && transport.kind != "tailscale") || !transport.tls_required) continue;
            if (auto base = phone_reachable_https_base_url(transport.base_url)) return *base;
        }
    }
    if (server.repair) return fail(*server.repair);
    return fail(std::string(server.phone_ready ? QR_TRANSPORT_MISSING : QR_TRANSPORT_UNVERIFIED));
}

Result<json::Ordered> create_ondova_pairing_session_for_authority_with_store(
    storage::Connection& db, const listener::OndovaPairingServerInfo& server, identity::OndovaSigningKeyStore& store,
    const authority::ActiveAccountAuthority& account) {
    TRY(authority::assert_unchanged(db, account));
    const std::string server_url = TRY(canonical_primary_url(server));
    const auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, store));

    const std::string created_at = now_rfc3339();
    const auto expiry = std::chrono::system_clock::now() + std::chrono::seconds(600);
    const std::string expires_at = rfc3339_from(expiry);
    const auto expires_at_ms = static_cast<std::int64_t>(epoch_millis_from(expiry));
    const std::string id = "bootstrap.continuity." + talix::crypto::Uuid::random_v4().compact();
    SecretString code = generate_setup_code();
    const std::string code_hash = sha256_hex(code.reveal());
    const auto routes = listener::ondova_default_sync_routes();
    json::Ordered transports_tree = json::Ordered::array();
    for (const auto& transport : server.transports) transports_tree.push_back(dispatcher::to_ordered(transport));
    const std::string transports_json = TRY(json::write_compact(transports_tree));
    const std::string routes_json = TRY(json::write_compact(json::Ordered(routes)));

    {
        auto transaction = storage::Transaction::begin(db);
        if (!transaction) return fail("Unable to begin pairing bootstrap transaction: " + transaction.error());
        TRY(db.execute("UPDATE ondova_pairing_bootstraps SET status = 'expired', updated_at = ?2 "
                       "WHERE owner_account_ref = ?1 AND status = 'pending'",
                       account.owner_account_ref, created_at));
        TRY(db.execute("INSERT INTO ondova_pairing_bootstraps (owner_account_ref, id, status, setup_code_hash, "
                       "server_url, transports_json, routes_json, expires_at, consume_id, paired_device_id, "
                       "consumed_at, created_at, updated_at) "
                       "VALUES (?1, ?2, 'pending', ?3, ?4, ?5, ?6, ?7, NULL, NULL, NULL, ?8, ?8)",
                       account.owner_account_ref, id, code_hash, server_url, transports_json, routes_json,
                       expires_at, created_at));
        auto state = TRY(ledger::load_ondova_sync_state(db));
        state.enabled = true;
        state.bridge_base_url = server_url;
        state.contract_id = std::string(PAIRING_PROTOCOL_ID);
        state.companion_route = routes.contract;
        state.sync_mode = "not_paired";
        state.pairing_status = "pairing";
        state.status = std::string(PAIRING_STATUS_SENTENCE);
        state.updated_at = created_at;
        TRY(ledger::upsert_ondova_sync_state(db, state));
        TRY(authority::assert_unchanged(db, account));
        if (auto committed = transaction->commit(); !committed)
            return fail("Unable to commit pairing bootstrap: " + committed.error());
    }

    TRY(ondova_setup_code_cache().with_locked(SETUP_CODE_CACHE_UNAVAILABLE, [&](SetupCodeMap& cache) {
        cache.clear();
        cache.emplace(id, code.clone());
    }));

    OndovaPairingSessionRecord record{account.owner_account_ref, id,         "pending",  code_hash,
                                      server_url,                server.transports, routes, expires_at,
                                      created_at,                created_at};
    return pairing_session_from_parts(record, code.reveal(), installation, server, expires_at_ms);
}

Result<json::Ordered> create_ondova_pairing_session_for_server(storage::Connection& db,
                                                               const listener::OndovaPairingServerInfo& server) {
    auto guard = TRY(authority::transition());
    const auto account = TRY(authority::active(db));
    identity::OsOndovaSigningKeyStore store;
    return create_ondova_pairing_session_for_authority_with_store(db, server, store, account);
}

}  // namespace talix::ondova::pairing
