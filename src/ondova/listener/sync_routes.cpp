#include "ondova/listener/sync_routes.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "accounts/account_session.h"
#include "accounts/service/session_refresh.h"
#include "base/failpoint.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "ondova/agents_bridge.h"
#include "ondova/artifacts/ingestion.h"
#include "ondova/companion_continuity.h"
#include "ondova/crypto/kept_keys.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/identity_key_store.h"
#include "ondova/ledger/decode.h"
#include "ondova/ledger/store/ack.h"
#include "ondova/ledger/store/append.h"
#include "ondova/ledger/store/idempotency.h"
#include "ondova/ledger/store/pull.h"
#include "ondova/ledger/store/rows.h"
#include "ondova/export_gate/export_domains.h"
#include "ondova/export_gate/export_gate.h"
#include "ondova/listener/request_helpers.h"
#include "ondova/listener/trusted_device_verifier.h"
#include "ondova/listener/wire_screens.h"
#include "ondova/memory_bridge.h"
#include "ondova/message_dispatch.h"
#include "ondova/pairing/peer_error.h"
#include "ondova/pairing/request_auth.h"
#include "ondova/profile_preferences/exchange.h"
#include "ondova/projects_bridge.h"
#include "ondova/vault_continuity.h"
#include "ondova/link_summary/sync_summary.h"
#include "ondova/velmarr_bridge.h"
#include "ondova/zurirorer_bridge.h"
#include "storage/sqlite.h"
#include "vault/vocabulary.h"
#include "workspace/database.h"
#include "workspace/snapshot_refresh.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener {

namespace authority = accounts::authority;
using ledger::ContinuityEventEnvelope;

namespace {

constexpr std::string_view INVALID_PUSH = "invalid_sync_push: request body does not match continuity push v1";
constexpr std::string_view INVALID_PULL = "invalid_sync_pull: request body does not match continuity pull v1";
constexpr std::string_view INVALID_ACK = "invalid_sync_ack: request body does not match continuity ack v1";
constexpr std::string_view MISSING_IDEMPOTENCY_KEY = "invalid_sync_push: missing required Idempotency-Key header";

constexpr std::string_view GAP_DETECTED =
    "continuity_gap_detected: the peer skipped one or more required stream sequences; missing events were not accepted";

// The wire records are read from a tree whose numbers are doubles where
// they do not fit 64 bits, as the peers hash them; repeated members keep
// their last value, as json_body does.
Result<json::Value> wire_tree(std::string_view body) {
    if (body.empty()) return json::Value::object();
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    options.big_integers = json::BigIntegers::nearest_double;
    return json::parse_strict(body, options);
}

// wire_tree with json_body's error text.
Result<json::Value> wire_body(std::string_view body) {
    auto tree = wire_tree(body);
    if (!tree) return fail("invalid_json: request body is not valid JSON");
    return std::move(*tree);
}


// A domain step refused for an expired account session while its renewal
// is under way: the phone is told to come back once it has landed, rather
// than that its push is malformed.
constexpr std::string_view SESSION_RENEWING =
    "account_session_renewing: the desktop is renewing its Corvantis account session; retry after 5 seconds";

template <class F>
Result<void> domain_step(std::string_view code, F&& step) {
    auto done = step();
    if (done) return {};
    if (done.error().find(accounts::MEMORY_SESSION_EXPIRED) != std::string::npos &&
        accounts::service::account_session_renewal_in_flight())
        return fail(std::string(SESSION_RENEWING));
    return fail(continuity_route_error(code, std::move(done).error()));
}

template <class R>
Result<json::Value> wrapped(const R& record, std::string_view message_type) {
    json::Value value = ledger::to_value(record);
    if (!value.is_object()) return fail("continuity_response_error: continuity response must be an object");
    value["protocolId"] = ledger::PROTOCOL_ID;
    value["version"] = ledger::PROTOCOL_VERSION;
    value["messageType"] = message_type;
    return value;
}

struct RouteInput {
    storage::Connection& db;
    crypto::ContinuityKeyStore& keys;
    const HttpRequest& request;
    std::string_view path;
    std::string_view responder_device_id;
    const authority::ActiveAccountAuthority& account;
    // The parsed body; a route that has read all it needs of it may hand it
    // on to its verifier.
    json::Value& body;
    bool* verified;
    // Where a push that was accepted leaves its events, when given.
    std::vector<ContinuityEventEnvelope>* pushed = nullptr;
    // Set when the route cleared the phone's last error itself, inside its
    // own commit; when given.
    bool* peer_error_cleared = nullptr;
};

// The writes of one request under one commit (one WAL sync rather than one
// per statement): the replay row of its signature check, then its ledger
// rows, projection and receipt, or its served cursors. However the route
// leaves, what was written is committed, as it was when each statement
// committed alone: the replay row of a refused request stays, and a step that
// fails has already undone its own savepoint.
class RequestCommit {
public:
    static Result<RequestCommit> begin(storage::Connection& db) {
        TRY(db.exec("BEGIN IMMEDIATE"));
        return RequestCommit(db);
    }
    RequestCommit(RequestCommit&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}
    RequestCommit& operator=(RequestCommit&&) = delete;
    ~RequestCommit() { (void)finish(); }

    // After the request's transaction was rolled back whole (the
    // connection outside any transaction): a new one for what the request
    // must still keep.
    Result<void> begin_again() {
        if (m_db == nullptr || !m_db->is_autocommit()) return {};
        return m_db->exec("BEGIN IMMEDIATE");
    }

    Result<void> finish() {
        storage::Connection* db = std::exchange(m_db, nullptr);
        if (db == nullptr) return {};
        // An I/O error or a full disk can make SQLite end the transaction
        // itself; then nothing of the request was kept.
        if (db->is_autocommit()) return fail("Unable to save the continuity request: the database ended it");
        auto committed = db->exec("COMMIT");
        if (committed) return {};
        if (!db->is_autocommit()) (void)db->exec("ROLLBACK");
        return fail("Unable to save the continuity request: " + committed.error());
    }

private:
    explicit RequestCommit(storage::Connection& db) : m_db(&db) {}
    storage::Connection* m_db;
};

Result<ProductionContinuityTrustedDeviceVerifier> authenticated(const RouteInput& in, std::vector<std::string> scopes,
                                                                std::string_view request_id, bool replay_allowed,
                                                                json::Value body) {
    auto verifier = TRY(ProductionContinuityTrustedDeviceVerifier::from_request(in.db, in.account, in.request, in.path,
                                                                                std::move(body), std::move(scopes),
                                                                                request_id));
    if (replay_allowed) verifier.allow_replay();
    const ledger::ContinuityAuthContext auth = verifier.auth_context();
    auto authenticated = verifier.authenticate_request(auth);
    // A replay, a full replay table or a rate past its bound is refused only
    // after the signature verified: the refusal is the phone's own and is
    // recorded like one.
    const bool signature_held = authenticated || authenticated.error().starts_with("request_replay") ||
                                authenticated.error().starts_with("request_capacity") ||
                                authenticated.error().starts_with(pairing::REQUEST_RATE_LIMITED_CODE);
    if (in.verified && signature_held) *in.verified = true;
    if (!authenticated) return fail(std::move(authenticated).error());
    return verifier;
}

// The domains' refusals that the envelopes alone decide, with their own
// codes. The vault's import judges the push's request id by its own rule
// after the commit; a push that rule refuses is refused here, before the
// append, so its events are not stored with the later domains' imports
// never run and every retry refused the same way.
Result<void> screen_domain_refusals(const RouteInput& in, const ledger::ContinuityPush& push,
                                    const ledger::ContinuityAuthContext& auth) {
    TRY(domain_step("vault_continuity_import", [&] { return vault::validate_request_id(push.request_id); }));
    TRY(domain_step("memory_continuity_import",
                    [&] { return memory_bridge::check_memory_continuity_events_before_append(push.events); }));
    return domain_step("velmarr_continuity_import", [&] {
        return velmarr_bridge::check_velmarr_continuity_events_for_authority(in.db, push.events, in.account, auth);
    });
}

Result<RouteReply> push_route(const RouteInput& in) {
    // The body was read already, as read_continuity_push_body reads it.
    auto decoded = ledger::decode_push_tree(in.body);
    if (!decoded) return fail(std::string(INVALID_PUSH));
    ledger::ContinuityPush push = std::move(*decoded);
    const auto header = in.request.headers.find("idempotency-key");
    const std::string key =
        header == in.request.headers.end() ? std::string() : std::string(unicode::trim_whitespace(header->second));
    if (key.empty()) return fail(std::string(MISSING_IDEMPOTENCY_KEY));
    auto commit = TRY(RequestCommit::begin(in.db));
    // The push is decoded: the body goes to the verifier rather than a copy.
    auto verifier = TRY(authenticated(in, {"sync.push"}, push.request_id, true, std::move(in.body)));
    const ledger::ContinuityAuthContext auth = verifier.auth_context();
    // Whether the key already holds this push's receipt: the append decides
    // repeats and clashes, and a retry answered from that receipt is no new
    // push for the link's counts.
    // The push's canonical text, made once: its request hash here, and the
    // append's signature check and receipt below.
    const auto canonical = TRY(ledger::continuity_push_canonical(push));
    const bool retried = TRY(ledger::continuity_push_idempotency_receipt_matches(
        in.db, in.keys, auth.trusted_device_id, key, push, canonical.request_hash));
    TRY(validate_artifact_push_ownership(push, in.account.owner_account_ref));
    // An event its domain refuses whatever comes later is refused before
    // the append stores anything: once appended it would come back with
    // every replay and repair, and the phone could never correct and resend
    // it. The ledger's own checks come first, so what they refuse is
    // answered as the ledger's refusal.
    std::optional<std::string> screened;
    const ledger::ContinuityPushScreen screen = [&](const ledger::ContinuityPush& checked) -> Result<void> {
        auto done = screen_domain_refusals(in, checked, auth);
        if (!done) screened = done.error();
        return done;
    };
    auto receipt = ledger::append_continuity_push_for_authority(in.db, in.keys, push, auth, verifier, key, in.account,
                                                                canonical, &screen);
    if (!receipt && in.db.is_autocommit()) {
        // The append failed after it began to write and rolled the request's
        // transaction back with its own writes: the refused request's replay
        // row is recorded again, in a commit of its own. The append's error
        // is the answer whatever that finds.
        if (commit.begin_again()) (void)verifier.authenticate_request(auth);
    }
    if (!receipt && screened) return fail(std::move(*screened));
    if (!receipt) return fail(continuity_route_error("invalid_sync_push", std::move(receipt).error()));
    if (!retried)
        TRY(communications::record_ondova_link_activity(in.db, in.account.owner_account_ref,
                                                        communications::PUSH_ACTIVITY_DOMAIN, now_rfc3339()));
    TALIX_FAILPOINT("continuity.sync_push_before_commit");
    // The domain steps run after the commit: a step that fails leaves the
    // accepted events and their receipt for the retry.
    TRY(commit.finish());
    TALIX_FAILPOINT("continuity.sync_push_appended");

    // The domains get exactly what the ledger holds: an envelope that only
    // shares its id with a stored one was recorded as a conflict, and its
    // content must not show anywhere. A push held whole is its own
    // selection; only a subset is looked up and copied out.
    std::vector<ContinuityEventEnvelope> subset;
    const bool whole = ledger::continuity_push_held_whole(push.events, *receipt);
    if (!whole)
        subset = TRY(ledger::select_ledger_held_events(in.db, in.account.owner_account_ref, push.events, *receipt));
    const std::vector<ContinuityEventEnvelope>& selected = whole ? push.events : subset;
    auto& db = in.db;
    const auto& account = in.account;
    TRY(domain_step("vault_continuity_import", [&] {
        return vault::ingest_authenticated_vault_continuity_events_for_authority(db, selected, account, auth,
                                                                                 push.request_id);
    }));
    TRY(domain_step("memory_continuity_import", [&] {
        return memory_bridge::ingest_memory_continuity_events_for_authority(db, selected, account);
    }));
    TRY(domain_step("project_continuity_import", [&] {
        return projects_bridge::ingest_project_continuity_events_for_authority(db, selected, account);
    }));
    TRY(domain_step("agent_continuity_import", [&] {
        return agents_bridge::ingest_agent_continuity_events_for_authority(db, selected, account);
    }));
    TRY(domain_step("zurirorer_continuity_import", [&] {
        return zurirorer_bridge::ingest_zurirorer_continuity_events_for_authority(db, selected, account);
    }));
    TRY(domain_step("velmarr_continuity_import", [&] {
        return velmarr_bridge::ingest_velmarr_continuity_events_for_authority(db, selected, account, auth);
    }));
    TRY(domain_step("velmarr_continuity_repair", [&] {
        return velmarr_bridge::repair_velmarr_ledger_projection_for_authority(db, account, auth);
    }));
    background::handle_authenticated_continuity_events(db, account, selected, receipt->accepted_event_ids);
    RouteReply reply{202, TRY(wrapped(*receipt, "pushReceipt"))};
    if (in.pushed != nullptr) *in.pushed = whole ? std::move(push.events) : std::move(subset);
    return reply;
}

Result<RouteReply> pull_route(const RouteInput& in) {
    auto tree = wire_tree(in.request.body);
    if (!tree) return fail(std::string(INVALID_PULL));
    auto decoded = ledger::decode_pull_request_tree(*tree);
    if (!decoded) return fail(std::string(INVALID_PULL));
    const ledger::ContinuityPullRequest pull = std::move(*decoded);
    // The export steps below run inside this transaction (savepoints for
    // their own transactions, as the ledger's writes use).
    auto commit = TRY(RequestCommit::begin(in.db));
    auto verifier = TRY(authenticated(in, {"sync.pull"}, pull.request_id, false, in.body));
    for (const auto& cursor : pull.cursors)
        TRY(validate_artifact_stream_access(cursor.stream_id, in.account.owner_account_ref));
    auto& db = in.db;
    const auto& account = in.account;
    // The bridges seal with the kept data keys and read the signing key only
    // for a record they publish. An export whose tables did not change since
    // its last run for this account is not run again; memory and, while the
    // Ruvek state is installed, agents read sources outside this database
    // and always run.
    ExportPass exports(db, account.owner_account_ref + "@" + std::to_string(account.authority_revision));
    TRY(exports.step(VAULT_EXPORT, [&] {
        return domain_step("vault_continuity_export",
                           [&] { return vault::materialize_vault_continuity_events_for_authority(db, account); });
    }));
    TRY(domain_step("memory_continuity_export", [&] {
        return memory_bridge::materialize_memory_continuity_events_with_keys(db, in.keys, account);
    }));
    TRY(exports.step(PROJECTS_EXPORT, [&] {
        return domain_step("project_continuity_export", [&] {
            return projects_bridge::materialize_project_continuity_events_with_keys(db, in.keys, account);
        });
    }));
    const ExportDomain agents =
        agents_bridge::ruvek_continuity_state() == nullptr ? AGENTS_EXPORT : ExportDomain{AGENTS_EXPORT.name, {}};
    TRY(exports.step(agents, [&] {
        return domain_step("agent_continuity_export", [&] {
            return agents_bridge::materialize_agent_continuity_events_with_keys(db, in.keys, account);
        });
    }));
    TRY(exports.step(ZURIRORER_EXPORT, [&] {
        return domain_step("zurirorer_continuity_export", [&] {
            return zurirorer_bridge::materialize_zurirorer_continuity_events_with_keys(db, in.keys, account);
        });
    }));
    auto page = ledger::pull_continuity_events_for_authority(db, in.keys, pull, verifier.auth_context(), verifier,
                                                             in.responder_device_id, account);
    if (!page) return fail(continuity_route_error("invalid_sync_pull", std::move(page).error()));
    TRY(communications::record_ondova_link_activity(db, account.owner_account_ref, communications::PULL_ACTIVITY_DOMAIN,
                                                    now_rfc3339()));
    // A pull that got this far succeeds: the phone's last error is cleared
    // in the same commit rather than in a write transaction of its own
    // afterwards. As there, a failed clear does not fail the pull.
    if (in.peer_error_cleared != nullptr) {
        (void)pairing::clear_ondova_peer_error_slot(db);
        *in.peer_error_cleared = true;
    }
    TRY(commit.finish());
    exports.committed();
    json::Value reply = TRY(wrapped(*page, "pullResponse"));
    // The generation a Velmarr activation must name; it moves with every
    // sign-in, and the phone has no other document that tells it.
    reply["accountGeneration"] = account.authority_revision;
    return RouteReply{200, std::move(reply)};
}

Result<RouteReply> ack_route(const RouteInput& in) {
    auto tree = wire_tree(in.request.body);
    if (!tree) return fail(std::string(INVALID_ACK));
    auto decoded = ledger::decode_ack_tree(*tree);
    if (!decoded) return fail(std::string(INVALID_ACK));
    const ledger::ContinuityAck ack = std::move(*decoded);
    auto verifier = TRY(authenticated(in, {"sync.pull", "sync.ack"}, ack.ack_id, true, in.body));
    TRY(validate_artifact_stream_access(ack.stream_id, in.account.owner_account_ref));
    auto done = ledger::acknowledge_continuity_stream_for_authority(in.db, in.keys, ack, verifier.auth_context(),
                                                                    verifier, in.account);
    if (!done) return fail(continuity_route_error("invalid_sync_ack", std::move(done).error()));
    json::Value receipt = json::Value::object();
    receipt["protocolId"] = ledger::PROTOCOL_ID;
    receipt["version"] = ledger::PROTOCOL_VERSION;
    receipt["messageType"] = "ackReceipt";
    receipt["accountRef"] = ack.account_ref;
    receipt["receiptId"] = ack.ack_id;
    receipt["deviceId"] = ack.device_id;
    receipt["streamId"] = ack.stream_id;
    receipt["acceptedThroughSequence"] = ack.accepted_through_sequence;
    receipt["status"] = "accepted";
    return RouteReply{200, std::move(receipt)};
}

Result<RouteReply> dispatch_pull_route(const RouteInput& in) {
    const auto request_id = in.body.is_object() ? in.body.find("requestId") : in.body.end();
    if (request_id == in.body.end() || !request_id->is_string())
        return fail("invalid_dispatch_request: requestId required");
    auto verifier = TRY(authenticated(in, {"sync.pull", "sync.push"}, request_id->get<std::string>(), false, in.body));
    auto value = TRY(message_dispatch::pull_message_dispatch_for_authority(
        in.db, in.account, verifier.auth_context().trusted_device_id, in.body));
    return RouteReply{200, std::move(value)};
}

// The voice preference exchange: the exchange's answer with the two device
// ids and the capability added, signed with the installation key.
Result<RouteReply> profile_preferences_route(const RouteInput& in) {
    const auto request_id = in.body.is_object() ? in.body.find("requestId") : in.body.end();
    if (request_id == in.body.end() || !request_id->is_string())
        return fail("invalid_profile_preferences: requestId required");
    auto verifier = TRY(authenticated(in, {"sync.push", "sync.pull"}, request_id->get<std::string>(), false, in.body));
    const std::string device_id = verifier.auth_context().trusted_device_id;
    auto value =
        TRY(profile_preferences::exchange_profile_preferences(in.db, in.account, device_id, in.body));
    value["responderDeviceId"] = std::string(in.responder_device_id);
    value["requestingDeviceId"] = device_id;
    value["capability"] = profile_preferences::EXCHANGE_CAPABILITY;
    identity::OsOndovaSigningKeyStore signing_keys;
    const auto installation = TRY(identity::ensure_checked_ondova_installation_identity(in.db, signing_keys));
    const auto key = TRY(identity::ondova_signing_key(installation, signing_keys));
    value["signature"] = TRY(identity::sign_ondova_value(value, key, installation.public_key.key_id));
    return RouteReply{200, std::move(value)};
}

// Step 8 of the entry: the pushed artifact events the ledger holds (as the
// push route selected them for the domains) go to the artifact store, then
// the remote-turn coordinator is woken.
Result<void> reapply_artifact_events(const std::filesystem::path& root,
                                     const std::vector<ContinuityEventEnvelope>& selected,
                                     const authority::ActiveAccountAuthority& account) {
    if (!selected.empty()) {
        if (auto done = artifacts::ingest_artifact_continuity_events(root, selected, account.owner_account_ref); !done)
            return fail(continuity_route_error("artifact_continuity_import", std::move(done).error()));
    }
    velmarr_bridge::schedule_velmarr_remote_turn_coordinator();
    return {};
}

// A number written in decimal when it is an integer of 64 signed bits.
std::string sequence_text(const json::Value& value, std::string_view pointer) {
    const json::Value* at = &value;
    std::size_t start = 1;
    while (start <= pointer.size()) {
        const std::size_t end = std::min(pointer.find('/', start), pointer.size());
        const std::string name(pointer.substr(start, end - start));
        if (!at->is_object()) return "unknown";
        const auto found = at->find(name);
        if (found == at->end()) return "unknown";
        at = &*found;
        start = end + 1;
    }
    if (at->is_number_unsigned()) {
        const auto n = at->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "unknown";
        return std::to_string(n);
    }
    if (at->is_number_integer()) return std::to_string(at->get<std::int64_t>());
    return "unknown";
}

}  // namespace

Result<ledger::ContinuityPush> read_continuity_push_body(std::string_view body) {
    auto tree = wire_tree(body);
    if (!tree) return fail(tree.error());
    return ledger::decode_push_tree(*tree);
}

bool is_json_content_type(const HeaderMap& headers) {
    const auto found = headers.find("content-type");
    if (found == headers.end()) return false;
    std::string_view type = found->second;
    type = unicode::trim_whitespace(type.substr(0, type.find(';')));
    constexpr std::string_view json_type = "application/json";
    if (type.size() != json_type.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        char c = type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != json_type[i]) return false;
    }
    return true;
}

Result<json::Value> continuity_protocol_response(const ledger::ContinuityPullPage& page) {
    return wrapped(page, "pullResponse");
}

Result<json::Value> continuity_protocol_response(const ledger::ContinuityAppendReceipt& receipt) {
    return wrapped(receipt, "pushReceipt");
}

PeerErrorUpdate continuity_peer_error_update(const Result<RouteReply>& outcome) {
    if (!outcome) return {PeerErrorUpdate::Kind::record, outcome.error()};
    const json::Value& value = outcome->value;
    if (!value.is_object()) return {};
    const auto adopted = value.find("baselineAdopted");
    if (adopted != value.end() && adopted->is_boolean() && adopted->get<bool>()) return {PeerErrorUpdate::Kind::keep, {}};
    const auto conflicts = value.find("conflicts");
    if (conflicts != value.end() && conflicts->is_array()) {
        for (const auto& conflict : *conflicts) {
            const auto rule = conflict.is_object() ? conflict.find("rule") : conflict.end();
            if (rule == conflict.end() || !rule->is_string() || rule->get_ref<const std::string&>() !=
                                                                    "stream-sequence-out-of-order")
                continue;
            return {PeerErrorUpdate::Kind::record,
                    "stream_sequence_out_of_order: rejected event sequence " +
                        sequence_text(conflict, "/detail/rejectedEnvelope/streamSequence") +
                        " because the next required sequence was " + sequence_text(conflict, "/detail/expectedSequence")};
        }
    }
    const auto gaps = value.find("gaps");
    if (gaps != value.end() && gaps->is_array() && !gaps->empty())
        return {PeerErrorUpdate::Kind::record, std::string(GAP_DETECTED)};
    return {};
}

namespace {

Result<RouteReply> route_under_authority(storage::Connection& db, const HttpRequest& request, std::string_view path,
                                         std::string_view responder_device_id,
                                         const authority::ActiveAccountAuthority& account, bool* verified,
                                         std::vector<ContinuityEventEnvelope>* pushed, bool* peer_error_cleared) {
    TRY(authority::assert_unchanged(db, account));
    // The body the signature and the replay hash are computed over: numbers
    // read as the peers read them (integers past 64 bits as doubles).
    json::Value body = TRY(wire_body(request.body));
    // The data keys stay read between the phone's requests while the same
    // account holds the same authority revision.
    auto keys = crypto::KeptContinuityKeys::shared().for_holder(account.owner_account_ref + "@" +
                                                                std::to_string(account.authority_revision));
    const RouteInput in{db, keys, request, path, responder_device_id, account, body, verified, pushed,
                        peer_error_cleared};
    Result<RouteReply> reply = fail("route_not_found: unknown continuity sync v1 route");
    if (path == SYNC_PUSH_PATH) {
        reply = push_route(in);
    } else if (path == SYNC_PULL_PATH) {
        reply = pull_route(in);
    } else if (path == SYNC_ACK_PATH) {
        reply = ack_route(in);
    } else if (path == DISPATCH_PULL_PATH) {
        reply = dispatch_pull_route(in);
    } else if (path == PROFILE_PREFERENCES_PATH) {
        reply = profile_preferences_route(in);
    } else {
        TRY(authority::assert_unchanged(db, account));
        return reply;
    }
    if (!reply) return reply;
    TRY(authority::assert_unchanged(db, account));
    return reply;
}

}  // namespace

Result<RouteReply> route_ondova_continuity_sync_request_for_authority_inner(
    storage::Connection& db, const HttpRequest& request, std::string_view path, std::string_view responder_device_id,
    const authority::ActiveAccountAuthority& account, bool* verified) {
    return route_under_authority(db, request, path, responder_device_id, account, verified, nullptr, nullptr);
}

Result<RouteReply> route_ondova_continuity_sync_request(const HttpRequest& request, std::string_view path) {
    // A page in the user's browser can post a form or plain text here
    // without asking first; the phone always sends JSON.
    if ((path == SYNC_PUSH_PATH || path == SYNC_ACK_PATH) && !is_json_content_type(request.headers))
        return fail(std::string(SYNC_CONTENT_TYPE_REQUIRED));
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    identity::OsOndovaSigningKeyStore signing_keys;
    const auto installation = TRY(identity::ensure_checked_ondova_installation_identity(db, signing_keys));
    const auto lock = TRY(authority::transition());
    const auto account = TRY(authority::active(db));

    bool verified = false;
    // The accepted push's events that the ledger holds, for the artifact
    // step below.
    std::vector<ContinuityEventEnvelope> pushed;
    bool peer_error_cleared = false;
    auto outcome = route_under_authority(db, request, path, installation.device_id, account, &verified, &pushed,
                                         &peer_error_cleared);

    const auto update = continuity_peer_error_update(outcome);
    if (!verified) {
        // Nothing is known about who sent it: no peer error, none cleared.
    } else if (update.kind == PeerErrorUpdate::Kind::record) {
        const auto device = continuity_peer_device_id(request.body);
        pairing::record_ondova_peer_error(db, update.text,
                                          device ? std::optional<std::string_view>(*device) : std::nullopt);
    } else if (update.kind == PeerErrorUpdate::Kind::clear && !peer_error_cleared) {
        pairing::clear_ondova_peer_error_state(db);
    }
    // What a signed request changed shows in the snapshot files (the link's
    // activity, records the phone brought): they are brought up to date
    // shortly, once for a burst of requests, rather than at the next start.
    if (verified) workspace::refresh_snapshot_files_soon(root);
    if (!outcome) return outcome;
    if (path == SYNC_PUSH_PATH && outcome->status == 202)
        TRY(reapply_artifact_events(root, pushed, account));
    TRY(authority::assert_unchanged(db, account));
    return outcome;
}

}  // namespace talix::ondova::listener
