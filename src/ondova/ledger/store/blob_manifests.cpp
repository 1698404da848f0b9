#include "ondova/ledger/store/blob_manifests.h"

#include <algorithm>

#include "accounts/account_authority.h"
#include "base/failpoint.h"
#include "ondova/ledger/hashing.h"
#include "ondova/ledger/store/sealing.h"
#include "storage/sqlite.h"

namespace talix::ondova::ledger {

namespace {

json::Value text_or_null(const json::Value& manifest, std::string_view name) {
    const auto found = manifest.find(std::string(name));
    if (found != manifest.end() && found->is_string()) return *found;
    return nullptr;
}

}  // namespace

Result<json::Value> normalize_continuity_blob_manifest(const json::Value& manifest, std::string_view account_ref) {
    const auto account = manifest.is_object() ? manifest.find("accountRef") : manifest.end();
    if (!manifest.is_object() || account == manifest.end() || !account->is_string()) {
        return fail("Continuity blob manifest requires accountRef");
    }
    const auto& reference = account->get_ref<const std::string&>();
    TRY(accounts::ref::validate_account_ref(reference));
    if (reference != account_ref) return fail(std::string(accounts::authority::OTHER_ACCOUNT));
    if (contains_raw_blob_data(manifest)) return fail("Continuity blob manifest must not contain raw blob bytes");
    const std::string compact = TRY(json::write_compact(manifest));
    if (compact.size() > MAX_BLOB_MANIFEST_BYTES) return fail("Continuity blob manifest exceeds the bounded metadata size");
    std::string blob_id = TRY(manifest_string(manifest, "blobId"));
    std::string sha256 = TRY(manifest_string(manifest, "sha256"));
    if (!is_sha256(sha256)) return fail("Continuity blob manifest sha256 must be a SHA-256 hash");
    auto byte_length = manifest_number(manifest, "byteLength");
    if (!byte_length) byte_length = manifest_number(manifest, "totalBytes");
    if (!byte_length) return fail("Continuity blob manifest requires byteLength");
    const std::int64_t chunk_count = manifest_number(manifest, "chunkCount").value_or(0);
    if (*byte_length < 0 || chunk_count < 0) return fail("Continuity blob manifest sizes must be non-negative");

    json::Value encryption = nullptr;
    const auto given = manifest.find("encryption");
    if (given != manifest.end() && given->is_object()) {
        encryption = json::Value::object();
        encryption["keyId"] = text_or_null(*given, "keyId");
        encryption["mode"] = text_or_null(*given, "mode");
    }
    json::Value out = json::Value::object();
    out["accountRef"] = std::string(account_ref);
    out["blobId"] = std::move(blob_id);
    out["byteLength"] = *byte_length;
    out["chunkCount"] = chunk_count;
    out["encryption"] = std::move(encryption);
    out["fileName"] = text_or_null(manifest, "fileName");
    out["mediaType"] = text_or_null(manifest, "mediaType");
    out["sha256"] = std::move(sha256);
    return out;
}

Result<void> store_continuity_blob_manifest(storage::Connection& db, crypto::ContinuityKeyStore& keys,
                                            const json::Value& manifest, std::string_view now) {
    const std::string account = TRY(store::active_account_ref(db));
    const json::Value normalized = TRY(normalize_continuity_blob_manifest(manifest, account));
    const std::string blob_id = normalized["blobId"];
    const std::string manifest_text = TRY(json::write_compact(normalized));
    const std::string encryption_text = TRY(json::write_compact(normalized["encryption"]));
    const std::string sealed_manifest = TRY(store::seal_text(
        db, keys, store::binding(blob_id, "blob.manifest", "manifest", 1, account, crypto::LOCAL_DEVICE_ID),
        manifest_text));
    const std::string sealed_encryption = TRY(store::seal_text(
        db, keys, store::binding(blob_id, "blob.manifest", "encryption", 1, account, crypto::LOCAL_DEVICE_ID),
        encryption_text));
    const auto media = normalized["mediaType"];
    const std::optional<std::string> media_type =
        media.is_string() ? std::optional<std::string>(media.get<std::string>()) : std::nullopt;
    TRY(db.execute(
        "INSERT INTO ondova_continuity_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, chunk_count, "
        "file_name, media_type, encryption_json, manifest_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
        "NULL, ?6, ?7, ?8, ?9, ?9) ON CONFLICT(owner_account_ref, blob_id) DO UPDATE SET sha256 = excluded.sha256, "
        "byte_length = excluded.byte_length, chunk_count = excluded.chunk_count, file_name = excluded.file_name, "
        "media_type = excluded.media_type, encryption_json = excluded.encryption_json, manifest_json = "
        "excluded.manifest_json, updated_at = excluded.updated_at",
        account, blob_id, normalized["sha256"].get<std::string>(), normalized["byteLength"].get<std::int64_t>(),
        normalized["chunkCount"].get<std::int64_t>(), media_type, sealed_encryption, sealed_manifest,
        std::string(now)));
    TALIX_FAILPOINT("continuity.blob_manifest_stored");
    return {};
}

Result<ContinuityBlobManifestList> load_continuity_blob_manifests(storage::Connection& db,
                                                                 crypto::ContinuityKeyStore& keys,
                                                                 const ContinuityDeliveryMark& after,
                                                                 const std::vector<ContinuityListItem>& out) {
    const std::string account = TRY(store::active_account_ref(db));
    struct Row {
        std::string blob_id;
        std::string manifest_json;
        std::string updated_at;
    };
    const auto row_of = [](const storage::Statement& r) {
        return Row{r.column_text(0), r.column_text(1), r.column_text(2)};
    };
    // A finished upload is left out of both.
    std::vector<Row> owed;
    if (!after.owed.empty()) {
        owed = TRY(db.query_all_cached(
            "SELECT m.blob_id, m.manifest_json, m.updated_at FROM ondova_continuity_blob_manifests m WHERE "
            "m.owner_account_ref = ?1 AND (m.updated_at, m.blob_id) IN (SELECT json_extract(value, '$[0]'), "
            "json_extract(value, '$[1]') FROM json_each(?2)) AND NOT EXISTS (SELECT 1 FROM artifact_blob_manifests a "
            "WHERE a.owner_account_ref = m.owner_account_ref AND a.blob_id = m.blob_id AND a.status = 'complete') "
            "ORDER BY m.updated_at ASC, m.blob_id ASC",
            row_of, account, TRY(list_items_text(after.owed))));
    }
    // The ones given at the mark's own time, those owed and those out on a
    // page come back too; they are skipped, so the limit leaves room for
    // them.
    auto rows = TRY(db.query_all_cached(
        "SELECT m.blob_id, m.manifest_json, m.updated_at FROM ondova_continuity_blob_manifests m WHERE "
        "m.owner_account_ref = ?1 AND m.updated_at >= ?2 AND NOT EXISTS (SELECT 1 FROM artifact_blob_manifests a "
        "WHERE a.owner_account_ref = m.owner_account_ref AND a.blob_id = m.blob_id AND a.status = 'complete') "
        "ORDER BY m.updated_at ASC, m.blob_id ASC LIMIT ?3",
        row_of, account, after.at,
        static_cast<std::int64_t>(PULL_BLOB_MANIFEST_LIMIT + 1 + after.ids.size() + after.owed.size() +
                                  out.size())));
    auto pick = pick_continuity_list_rows(after, out, std::move(owed), std::move(rows), PULL_BLOB_MANIFEST_LIMIT,
                                          [](const Row& row) { return ContinuityListItem{row.updated_at, row.blob_id}; });
    ContinuityBlobManifestList list;
    list.more = pick.more;
    list.gone = std::move(pick.gone);
    for (const auto& row : pick.rows) {
        const std::string opened = TRY(store::open_text(
            db, keys, store::binding(row.blob_id, "blob.manifest", "manifest", 1, account, std::nullopt),
            row.manifest_json));
        auto parsed = json::parse_strict(opened);
        if (!parsed) return fail("Unable to decode continuity blob manifest: " + parsed.error());
        list.manifests.push_back(std::move(*parsed));
        list.blob_ids.push_back(row.blob_id);
        list.updated_at.push_back(row.updated_at);
    }
    return list;
}

}  // namespace talix::ondova::ledger
