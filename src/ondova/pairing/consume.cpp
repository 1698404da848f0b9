#include "ondova/pairing/consume.h"

#include "base/unicode.h"
#include "common/ids.h"
#include "ondova/identity/signature.h"
#include "ondova/identity_key_store.h"
#include "ondova/pairing/expiry.h"
#include "ondova/pairing/peer_error.h"
#include "ondova/pairing/setup_code.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::pairing {

namespace {

namespace authority = accounts::authority;

// The phone's device id as the raw body names it, for the peer error.
std::optional<std::string> raw_device_id(const json::Value& body) {
    if (!body.is_object()) return std::nullopt;
    const auto device = body.find("device");
    if (device == body.end() || !device->is_object()) return std::nullopt;
    const auto id = device->find("deviceId");
    if (id == device->end() || !id->is_string()) return std::nullopt;
    const auto trimmed = unicode::trim_whitespace(id->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

Result<json::Value> consume_ondova_pairing_for_store(storage::Connection& db,
                                                     const listener::OndovaPairingServerInfo& server,
                                                     const QueryParameters& query, const json::Value& body,
                                                     bool* code_matched) {
    auto guard = TRY(authority::transition());
    const auto account = TRY(authority::active(db));
    auto request = TRY(parse_ondova_consume_request(body, query));
    TRY(check_consume_request(request));
    TRY(identity::verify_ondova_signature(request.device.public_key, consume_proof_material(request),
                                          request.proof.signature));
    const auto callback = TRY(validate_peer_callback_url(request.peer_callback_url, server));
    TRY(authority::require_account_ref(account, request.account_ref));
    TRY(expire_old_pairing_sessions_for_account(db, account.owner_account_ref));
    identity::OsOndovaSigningKeyStore store;
    const auto installation = TRY(identity::ensure_ondova_installation_identity_with_store(db, store));
    const auto signing_key = TRY(identity::ondova_signing_key(installation, store));
    const std::string code_hash = sha256_hex(request.setup_code);
    secure_wipe(request.setup_code);
    const auto now = std::chrono::system_clock::now();

    auto transaction = storage::Transaction::begin(db);
    if (!transaction) return fail("Unable to begin pairing consume transaction: " + transaction.error());
    // The proof material needed the clear code; the transaction needs only
    // its hash.
    auto reply = commit_pairing_consume(PairingConsumeContext{
        db, *transaction, account, code_hash, now, rfc3339_from(now), request, installation,
        rfc3339_from(now + DEVICE_SESSION_LIFETIME), callback, signing_key, code_matched});
    if (!reply) {
        (void)transaction->rollback();
        return fail(std::move(reply).error());
    }
    (void)ondova_setup_code_cache().with_locked(SETUP_CODE_CACHE_UNAVAILABLE, [&](SetupCodeMap& cache) {
        for (auto entry = cache.begin(); entry != cache.end(); ++entry) {
            if (sha256_hex(entry->second.reveal()) == code_hash) {
                cache.erase(entry);
                return;
            }
        }
    });
    return reply;
}

Result<json::Value> consume_ondova_pairing(const listener::OndovaPairingServerInfo& server,
                                           const QueryParameters& query, const json::Value& body) {
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    bool code_matched = false;
    auto reply = consume_ondova_pairing_for_store(db, server, query, body, &code_matched);
    if (!reply) {
        if (!code_matched) return reply;
        const auto device_id = raw_device_id(body);
        record_ondova_peer_error(db, reply.error(),
                                 device_id ? std::optional<std::string_view>(*device_id) : std::nullopt);
        return reply;
    }
    clear_ondova_peer_error_state(db);
    if (auto state = workspace::load_state(db, root)) (void)workspace::write_snapshot_files(root, *state);
    return reply;
}

}  // namespace talix::ondova::pairing
