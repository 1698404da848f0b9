#include "ondova/listener/blob_routes.h"

#include "base/failpoint.h"
#include "base/files.h"

#include <array>
#include <charconv>

#include "artifacts/migrations.h"
#include "artifacts/store.h"
#include "artifacts/sync_receipt.h"
#include "common/ids.h"
#include "crypto/base64.h"
#include "ondova/crypto/kept_keys.h"
#include "ondova/ledger/records.h"
#include "ondova/ledger/store/blob_manifests.h"
#include "ondova/ledger/validation.h"
#include "ondova/listener/request_helpers.h"
#include "ondova/listener/trusted_device_verifier.h"
#include "ondova/pairing/peer_error.h"
#include "storage/sqlite.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener {

namespace authority = accounts::authority;

namespace {

constexpr std::string_view BAD_MANIFEST = "invalid_blob_manifest: body does not match blobManifestMessage";
constexpr std::string_view SYNC_PUSH_SCOPE = "sync.push";
constexpr std::string_view CHUNKS_SEPARATOR = "/chunks/";

// The readers of one member: false when the value has the wrong type.
bool blob_read(const json::Value& value, std::string& out) {
    if (!value.is_string()) return false;
    out = value.get<std::string>();
    return true;
}

bool blob_read(const json::Value& value, std::int64_t& out) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = static_cast<std::int64_t>(number);
        return true;
    }
    if (!value.is_number_integer()) return false;
    out = value.get<std::int64_t>();
    return true;
}

bool blob_read(const json::Value& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0) return false;
    out = static_cast<std::uint64_t>(value.get<std::int64_t>());
    return true;
}

// Reads the listed members of `value` (an object holding no other member,
// or the array of their values in order; `required` leading members must be
// present in both forms) with `read(index, member value)`.
template <std::size_t N, class F>
bool blob_read_record(const json::Value& value, const std::array<std::string_view, N>& names, std::size_t required,
                      F&& read) {
    if (value.is_array()) {
        if (value.size() < required || value.size() > N) return false;
        for (std::size_t i = 0; i < value.size(); ++i)
            if (!read(i, value[i])) return false;
        return true;
    }
    if (!value.is_object()) return false;
    std::size_t known = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const auto found = value.find(names[i]);
        if (found == value.end()) {
            if (i < required) return false;
            continue;
        }
        ++known;
        if (!read(i, *found)) return false;
    }
    return known == value.size();
}

std::optional<ContinuityHttpBlobManifest> blob_read_manifest(const json::Value& value) {
    // chunkSize (index 3) is optional in the object form only; the array
    // form carries every value up to mediaType.
    static constexpr std::array<std::string_view, 8> NAMES = {"blobId",     "sha256",   "byteLength", "chunkSize",
                                                              "chunkCount", "fileName", "mediaType",  "encryption"};
    if (value.is_object()) {
        for (const auto* name : {"blobId", "sha256", "byteLength", "chunkCount", "fileName", "mediaType"})
            if (value.find(name) == value.end()) return std::nullopt;
    }
    ContinuityHttpBlobManifest out;
    const bool ok = blob_read_record(value, NAMES, value.is_array() ? 7 : 0, [&](std::size_t i, const json::Value& v) {
        switch (i) {
        case 0: return blob_read(v, out.blob_id);
        case 1: return blob_read(v, out.sha256);
        case 2: return blob_read(v, out.byte_length);
        case 3: return blob_read(v, out.chunk_size);
        case 4: return blob_read(v, out.chunk_count);
        case 5: return blob_read(v, out.file_name);
        case 6: return blob_read(v, out.media_type);
        default: out.encryption = v; return true;
        }
    });
    if (!ok) return std::nullopt;
    return out;
}

std::string blob_chunk_message_sha(std::string_view body) { return artifacts::migrations::hex_sha256(body); }

json::Value blob_receipt_base(std::string_view message_type, std::string_view account_ref, std::string_view blob_id,
                              const artifacts::BlobResumeState& state) {
    json::Value missing = json::Value::array();
    for (const auto index : state.missing_chunk_indexes) missing.push_back(index);
    return {{"ok", true},
            {"protocolId", ledger::PROTOCOL_ID},
            {"version", ledger::PROTOCOL_VERSION},
            {"messageType", message_type},
            {"accountRef", account_ref},
            {"blobId", blob_id},
            {"missingChunkIndexes", std::move(missing)},
            {"complete", state.complete}};
}

// Assembles and verifies the file once every chunk is stored; a file that
// does not match its manifest is discarded from the store and the ledger.
Result<void> blob_finalize_or_discard(storage::Connection& db, artifacts::ArtifactStore& store, const std::string& blob_id,
                                 const authority::ActiveAccountAuthority& account) {
    const std::optional<std::string> owner = account.owner_account_ref;
    auto done = store.finalize_blob_scoped(blob_id, owner);
    if (done) return {};
    (void)store.discard_blob_scoped(blob_id, owner);
    TRY(db.execute("DELETE FROM ondova_continuity_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2",
                   account.owner_account_ref, blob_id));
    return fail("blob_integrity_failed: reconstructed file did not match its manifest and was discarded: " +
                done.error());
}

Result<RouteReply> blob_manifest_route(storage::Connection& db, artifacts::ArtifactStore& store,
                                       const HttpRequest& request, const authority::ActiveAccountAuthority& account,
                                       bool* verified) {
    const json::Value body = TRY(json_body(request.body));
    // json_body keeps the last of repeated members; a manifest must not
    // repeat any, so the bytes are read again refusing them.
    if (!request.body.empty() && !json::parse_strict(request.body)) return fail(std::string(BAD_MANIFEST));
    auto read = read_continuity_blob_manifest_message(body);
    if (!read) return fail(std::string(BAD_MANIFEST));
    const ContinuityHttpBlobManifestMessage& message = *read;
    const ContinuityHttpBlobManifest& m = message.manifest;

    const auto request_id = TRY(signed_continuity_header(request.headers, "x-corvantis-request-id"));
    auto verifier = TRY(ProductionContinuityTrustedDeviceVerifier::from_request(
        db, account, request, BLOB_MANIFEST_PATH, body, {std::string(SYNC_PUSH_SCOPE)}, request_id));
    TRY(verifier.authenticate_request(verifier.auth_context()));
    if (verified != nullptr) *verified = true;

    TRY(ledger::validate_continuity_message(message.protocol_id, message.version, message.message_type,
                                            "blobManifest"));
    TRY(authority::require_account_ref(account, message.account_ref));
    if (message.device_id != verifier.auth_context().trusted_device_id)
        return fail("invalid_blob_manifest: deviceId does not match the signed session");
    if (m.byte_length > MAX_CONTINUITY_BLOB_BYTES)
        return fail("invalid_blob_manifest: file exceeds the 64 MiB transfer limit");
    if (m.chunk_size < 1 || m.chunk_size > MAX_CONTINUITY_BLOB_CHUNK_BYTES)
        return fail("invalid_blob_manifest: chunkSize must be between 1 and 1048576 bytes");
    const std::string safe_name = continuity_safe_file_name(m.file_name);
    const std::optional<std::string> owner = account.owner_account_ref;

    // The file name stays sealed in the continuity manifest below; the
    // artifact store's copy of the manifest keeps none of the phone's text.
    auto state = store.accept_continuity_blob_manifest_scoped(m.blob_id, m.sha256, m.byte_length, m.chunk_size,
                                                              m.chunk_count, std::nullopt, m.media_type, owner);
    if (!state) return fail("invalid_blob_manifest: " + state.error());

    const json::Value metadata = {{"accountRef", account.owner_account_ref},
                                  {"blobId", m.blob_id},
                                  {"sha256", m.sha256},
                                  {"byteLength", m.byte_length},
                                  {"chunkSize", m.chunk_size},
                                  {"chunkCount", m.chunk_count},
                                  {"fileName", safe_name},
                                  {"mediaType", m.media_type},
                                  {"encryption", m.encryption.value_or(json::Value(nullptr))}};
    // The data keys stay read between the phone's requests while the same
    // account holds the same authority revision.
    auto keys = crypto::KeptContinuityKeys::shared().for_holder(account.owner_account_ref + "@" +
                                                                std::to_string(account.authority_revision));
    if (auto stored = ledger::store_continuity_blob_manifest(db, keys, metadata, now_rfc3339()); !stored) {
        (void)store.discard_blob_scoped(m.blob_id, owner);
        return fail("invalid_blob_manifest: " + stored.error());
    }
    // Every chunk stored but the file never marked complete: the process
    // that stored the last chunk stopped inside finalisation, and the phone,
    // told that nothing is missing, sends no chunk again. Finish it here.
    if (state->complete) {
        const auto status = TRY(store.blob_status_owned(account.owner_account_ref, m.blob_id));
        if (status != std::optional<std::string>("complete")) TRY(blob_finalize_or_discard(db, store, m.blob_id, account));
    }
    TRY(authority::assert_unchanged(db, account));
    return RouteReply{202, blob_receipt_base("blobManifestReceipt", account.owner_account_ref, m.blob_id, *state)};
}

Result<RouteReply> blob_chunk_route(storage::Connection& db, artifacts::ArtifactStore& store,
                                    const HttpRequest& request, std::string_view path,
                                    const authority::ActiveAccountAuthority& account, bool* verified) {
    const auto split = continuity_blob_chunk_path(path);
    if (!split) return fail("invalid_blob_chunk: path is malformed");
    const auto& [blob_id, index] = *split;
    if (request.body.size() > MAX_CONTINUITY_BLOB_CHUNK_BYTES)
        return fail("invalid_blob_chunk: chunk exceeds the 1 MiB limit");
    const auto account_ref = TRY(signed_continuity_header(request.headers, "x-corvantis-account-ref"));
    TRY(accounts::ref::validate_account_ref(account_ref));
    if (account_ref != account.owner_account_ref) return fail(std::string(authority::OTHER_ACCOUNT));
    const auto request_id = TRY(signed_continuity_header(request.headers, "x-corvantis-request-id"));
    const std::vector<std::string> scopes = {std::string(SYNC_PUSH_SCOPE)};

    // The session, its device, expiry, key binding and scope before any work;
    // the signature needs the offset, which only the store knows.
    std::string device_id;
    {
        auto session = TRY(ProductionContinuityTrustedDeviceVerifier::from_request(
            db, account, request, path, json::Value::object(), scopes, request_id));
        TRY(session.authorize_session(session.auth_context()));
        device_id = session.auth_context().trusted_device_id;
    }
    const std::optional<std::string> owner = account.owner_account_ref;
    auto offset = store.continuity_blob_chunk_offset_scoped(blob_id, index, owner);
    if (!offset) return fail("invalid_blob_chunk: " + offset.error());
    const std::string chunk_sha = blob_chunk_message_sha(request.body);

    json::Value message = {{"protocolId", ledger::PROTOCOL_ID},
                           {"version", ledger::PROTOCOL_VERSION},
                           {"messageType", "blobChunk"},
                           {"accountRef", account.owner_account_ref},
                           {"deviceId", device_id},
                           {"chunk",
                            {{"blobId", blob_id},
                             {"index", index},
                             {"offset", *offset},
                             {"byteLength", request.body.size()},
                             {"sha256", chunk_sha}}}};
    // Moved in: a member of the braced list above would be copied, and this
    // text is a third larger than the chunk.
    message["chunk"]["data"] = talix::crypto::base64_encode(std::string_view(request.body));
    auto verifier = TRY(ProductionContinuityTrustedDeviceVerifier::from_request(
        db, account, request, path, std::move(message), scopes, request_id));

    // The request's rows (the accepted request id and the session's last
    // sighting, the chunk's hash in the manifest, the chunk row) are
    // committed together, once the chunk file and its folder entry are on
    // disk, so a crash keeps all of them or none; a step that fails keeps
    // what the steps before it wrote, as when each committed on its own.
    // Only where the store works on this very connection: on another, its
    // writes would wait for this transaction's lock.
    std::optional<storage::Transaction> batch;
    if (&db == &store.connection()) batch.emplace(TRY(storage::Transaction::begin(db)));
    const auto commit_batch = [&](Result<void> outcome) -> Result<void> {
        if (!batch) return outcome;
        TALIX_FAILPOINT("ondova.blob_chunk_before_commit");
        auto committed = batch->commit();
        if (!outcome) return outcome;
        if (!committed) return fail(std::move(committed).error());
        TALIX_FAILPOINT("artifacts.chunk_indexed");
        return {};
    };
    if (auto authenticated = verifier.authenticate_request(verifier.auth_context()); !authenticated) {
        return fail(commit_batch(std::move(authenticated)).error());
    }
    if (verified != nullptr) *verified = true;

    // chunk_sha is the body's own hash, taken above: it is not taken again.
    auto state =
        store.put_continuity_blob_chunk_hashed_scoped(blob_id, index, chunk_sha, request.body, chunk_sha, owner);
    if (auto committed = commit_batch(state ? Result<void>{} : Result<void>(fail(state.error()))); !committed)
        state = fail(std::move(committed).error());
    // A full disk is this desktop's condition, not a fault of the chunk: the
    // phone keeps the chunk and puts it again once space returns.
    if (!state && files::names_full_disk(state.error()))
        return fail(std::string(BLOB_STORAGE_FULL) + state.error() + "; retry after " +
                    std::to_string(FULL_DISK_RETRY_SECONDS) + " seconds");
    if (!state) return fail("invalid_blob_chunk: " + state.error());
    bool finalized = false;
    if (state->complete) {
        TRY(blob_finalize_or_discard(db, store, blob_id, account));
        finalized = true;
    }
    TRY(authority::assert_unchanged(db, account));
    json::Value receipt = blob_receipt_base("blobChunkReceipt", account.owner_account_ref, blob_id, *state);
    receipt["index"] = index;
    receipt["verified"] = finalized;
    return RouteReply{202, std::move(receipt)};
}

}  // namespace

std::optional<ContinuityHttpBlobManifestMessage> read_continuity_blob_manifest_message(const json::Value& value) {
    static constexpr std::array<std::string_view, 6> NAMES = {"protocolId", "version",  "messageType",
                                                              "accountRef", "deviceId", "manifest"};
    ContinuityHttpBlobManifestMessage message;
    std::optional<ContinuityHttpBlobManifest> manifest;
    const bool ok = blob_read_record(value, NAMES, 6, [&](std::size_t i, const json::Value& v) {
        switch (i) {
        case 0: return blob_read(v, message.protocol_id);
        case 1: return blob_read(v, message.version);
        case 2: return blob_read(v, message.message_type);
        case 3: return blob_read(v, message.account_ref);
        case 4: return blob_read(v, message.device_id);
        default: manifest = blob_read_manifest(v); return manifest.has_value();
        }
    });
    if (!ok) return std::nullopt;
    message.manifest = std::move(*manifest);
    return message;
}

std::optional<std::pair<std::string, std::uint64_t>> continuity_blob_chunk_path(std::string_view path) {
    if (!path.starts_with(BLOB_PATH_PREFIX)) return std::nullopt;
    const std::string_view rest = path.substr(BLOB_PATH_PREFIX.size());
    const auto split = rest.find(CHUNKS_SEPARATOR);
    if (split == std::string_view::npos || split == 0) return std::nullopt;
    std::string_view digits = rest.substr(split + CHUNKS_SEPARATOR.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t index = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return std::pair{std::string(rest.substr(0, split)), index};
}

Result<RouteReply> route_ondova_continuity_blob_request_for_authority(
    storage::Connection& db, artifacts::ArtifactStore& store, const HttpRequest& request, std::string_view path,
    const authority::ActiveAccountAuthority& authority, bool* verified) {
    TRY(authority::assert_unchanged(db, authority));
    if (path == BLOB_MANIFEST_PATH) return blob_manifest_route(db, store, request, authority, verified);
    return blob_chunk_route(db, store, request, path, authority, verified);
}

Result<RouteReply> route_ondova_continuity_blob_request(const HttpRequest& request, std::string_view path) {
    const auto root = TRY(workspace::workspace_root());
    // Up to 16384 requests per file reach here, several at once: a workspace
    // this process has already brought up to date (same file, schema and
    // account) is not initialised again.
    {
        auto probe = TRY(workspace::open_database(root));
        if (!workspace::initialization_holds(root, probe)) TRY(workspace::initialize_workspace_at(root));
    }
    const auto lock = TRY(authority::transition());
    auto opened = TRY(workspace::open_database(root));
    const auto account = TRY(authority::active(opened));
    // The store works on the route's own connection, so a chunk's rows
    // commit together (see the chunk route).
    auto store = TRY(artifacts::artifact_store_on(std::move(opened), root));
    storage::Connection& db = store.connection();

    bool verified = false;
    auto outcome = route_ondova_continuity_blob_request_for_authority(db, store, request, path, account, &verified);
    // Only a request whose signature verified says anything about the phone:
    // an unsigned or forged one from any local program changes no state.
    if (verified) {
        if (outcome) {
            pairing::clear_ondova_peer_error_state(db);
        } else {
            pairing::record_ondova_peer_error(db, outcome.error(), std::nullopt);
        }
    }
    return outcome;
}

}  // namespace talix::ondova::listener
