// Blob manifests, chunk upload and the resume state.
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "artifacts/file_primitives.h"
#include "artifacts/migrations.h"
#include "artifacts/store.h"
#include "base/failpoint.h"

namespace talix::artifacts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MANIFEST_NOT_FOUND = "blob manifest was not found for the authenticated account";
constexpr std::string_view PATH_BINDING = "blob chunk storage path failed account binding";

struct ChunkRow {
    std::string sha256;
    std::string stored_path;
    std::int64_t byte_length = 0;
};

// The stored path as text; bytes that are not UTF-8 would not compare equal
// to any path the store computes, so they need no repair here.
std::string path_text(const fs::path& path) { return path.string(); }

}  // namespace

Result<void> ensure_blob_file_matches_or_write(const fs::path& blob_dir, const fs::path& path, std::string_view bytes,
                                               std::string_view digest) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) return fail(os_error_text(errno));
        // Written from the very bytes whose digest the caller checked: there
        // is nothing to read back. Finalization proves the whole blob.
        TRY(atomic_write(path, bytes));
        return verify_existing_blob_file(blob_dir, path, bytes.size());
    }
    if (S_ISLNK(status.st_mode)) return fail("artifact blob file cannot be a symbolic link");
    if (!S_ISREG(status.st_mode)) return fail("artifact blob file path is not a regular file");
    TRY(verify_existing_blob_file(blob_dir, path, bytes.size()));
    const auto [count, hash] = TRY(streaming_file_sha256(path, bytes.size()));
    if (count != bytes.size() || hash != digest) {
        return fail("unindexed blob chunk content failed manifest verification");
    }
    return {};
}

Result<fs::path> ArtifactStore::secure_blob_directory(std::string_view owner, std::string_view blob_id) {
    TRY(validate_account_ref(owner));
    TRY(validate_blob_id(blob_id));
    const fs::path root = TRY(canonical_directory_without_symlink(m_blob_root));
    const fs::path account = TRY(ensure_child_directory(root, owner));
    return ensure_child_directory(account, sha256_hex(blob_id));
}

Result<BlobManifest> ArtifactStore::load_manifest_owned(std::string_view owner, std::string_view blob_id) {
    auto text = m_db.query_one(
        "SELECT manifest_json FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, std::string(owner), std::string(blob_id));
    if (!text || !*text) return fail(std::string(MANIFEST_NOT_FOUND));
    BlobManifest manifest = TRY(manifest_from_json(**text));
    TRY(validate_manifest(manifest));
    return manifest;
}

Result<BlobResumeState> ArtifactStore::accept_blob_manifest_scoped(const BlobManifest& manifest,
                                                                   const std::optional<std::string>& owner) {
    TRY(validate_manifest(manifest));
    const std::string account = TRY(scoped_owner(owner));
    const std::string candidate = TRY(manifest_to_json(manifest));
    const std::string now = now_rfc3339();
    const auto stored = TRY(m_db.query_one(
        "SELECT manifest_json FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, account, manifest.blob_id));
    if (stored) {
        if (*stored != candidate) return fail("blob manifest id was reused with different content");
        return blob_resume_state_owned(account, manifest.blob_id);
    }
    TRY(m_db.execute(
        "INSERT INTO artifact_blob_manifests (owner_account_ref, blob_id, sha256, byte_length, chunk_size, "
        "chunk_count, file_name, media_type, manifest_json, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, 'pending', ?10, ?10)",
        account, manifest.blob_id, manifest.sha256, manifest.byte_length, manifest.chunk_size,
        static_cast<std::uint64_t>(manifest.chunk_hashes.size()), manifest.file_name, manifest.media_type, candidate,
        now));
    TALIX_FAILPOINT("artifacts.manifest_accepted");
    return blob_resume_state_owned(account, manifest.blob_id);
}

Result<void> ArtifactStore::store_chunk_owned(std::string_view owner, std::string_view blob_id, std::uint64_t index,
                                              std::string_view bytes, std::string_view digest) {
    const BlobManifest manifest = TRY(load_manifest_owned(owner, blob_id));
    const std::uint64_t expected = TRY(expected_chunk_length(manifest, index));
    if (bytes.size() != expected) return fail("blob chunk length does not match manifest");
    if (digest != manifest.chunk_hashes[index]) return fail("blob chunk hash does not match manifest");

    const auto read_row = [&]() {
        return m_db.query_one(
            "SELECT sha256, stored_path, byte_length FROM artifact_blob_chunks WHERE owner_account_ref = ?1 AND "
            "blob_id = ?2 AND chunk_index = ?3",
            [](const storage::Statement& row) {
                return ChunkRow{row.column_text(0), row.column_text(1), row.column_int64(2)};
            },
            std::string(owner), std::string(blob_id), index);
    };
    const auto existing = TRY(read_row());
    if (existing) {
        if (existing->sha256 != digest || existing->byte_length != static_cast<std::int64_t>(bytes.size())) {
            return fail("blob chunk index was reused with different content");
        }
        const fs::path blob_dir = TRY(secure_blob_directory(owner, blob_id));
        const fs::path expected_path = blob_dir / "chunks" / chunk_file_name(index);
        if (fs::path(existing->stored_path) != expected_path) return fail(std::string(PATH_BINDING));
        return ensure_blob_file_matches_or_write(blob_dir, expected_path, bytes, digest);
    }
    const fs::path blob_dir = TRY(secure_blob_directory(owner, blob_id));
    const fs::path chunk_dir = TRY(ensure_child_directory(blob_dir, "chunks"));
    const fs::path path = chunk_dir / chunk_file_name(index);
    TRY(ensure_blob_file_matches_or_write(blob_dir, path, bytes, digest));
    TALIX_FAILPOINT("artifacts.chunk_file_written");
    TRY(m_db.execute(
        "INSERT OR IGNORE INTO artifact_blob_chunks (owner_account_ref, blob_id, chunk_index, sha256, byte_length, "
        "stored_path, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        std::string(owner), std::string(blob_id), index, digest, static_cast<std::uint64_t>(bytes.size()),
        path_text(path), now_rfc3339()));
    // Indexed for good once the row is committed: here, unless the caller
    // holds a transaction, which then passes this point after its commit.
    if (m_db.is_autocommit()) TALIX_FAILPOINT("artifacts.chunk_indexed");
    const auto stored = TRY(read_row());
    if (!stored || stored->sha256 != digest || fs::path(stored->stored_path) != path ||
        stored->byte_length != static_cast<std::int64_t>(bytes.size())) {
        return fail("blob chunk durable index conflicts with verified content");
    }
    return {};
}

Result<void> ArtifactStore::store_blob_chunk_scoped(std::string_view blob_id, std::uint64_t index,
                                                    std::string_view bytes, const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    return store_chunk_owned(account, blob_id, index, bytes, migrations::hex_sha256(bytes));
}

Result<BlobResumeState> ArtifactStore::put_blob_chunk_scoped(std::string_view blob_id, std::uint64_t index,
                                                             std::string_view bytes,
                                                             const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    TRY(store_chunk_owned(account, blob_id, index, bytes, migrations::hex_sha256(bytes)));
    return blob_resume_state_owned(account, blob_id);
}

Result<BlobResumeState> ArtifactStore::blob_resume_state_owned(std::string_view owner, std::string_view blob_id) {
    const BlobManifest manifest = TRY(load_manifest_owned(owner, blob_id));
    const fs::path blob_dir = TRY(secure_blob_directory(owner, blob_id));
    const fs::path chunk_dir = TRY(ensure_child_directory(blob_dir, "chunks"));
    const auto rows = TRY(m_db.query_all(
        "SELECT chunk_index, sha256, stored_path, byte_length FROM artifact_blob_chunks WHERE owner_account_ref = ?1 "
        "AND blob_id = ?2",
        [](const storage::Statement& row) {
            return std::pair<std::int64_t, ChunkRow>(
                row.column_int64(0), ChunkRow{row.column_text(1), row.column_text(2), row.column_int64(3)});
        },
        std::string(owner), std::string(blob_id)));
    std::map<std::int64_t, ChunkRow> by_index(rows.begin(), rows.end());

    BlobResumeState state{.blob_id = std::string(blob_id), .missing_chunk_indexes = {}, .complete = false};
    for (std::uint64_t i = 0; i < manifest.chunk_hashes.size(); ++i) {
        const fs::path expected_path = chunk_dir / chunk_file_name(i);
        const std::uint64_t expected = TRY(expected_chunk_length(manifest, i));
        const auto row = by_index.find(static_cast<std::int64_t>(i));
        if (row == by_index.end()) {
            state.missing_chunk_indexes.push_back(i);
            continue;
        }
        if (fs::path(row->second.stored_path) != expected_path) return fail(std::string(PATH_BINDING));
        if (row->second.sha256 != manifest.chunk_hashes[i] ||
            row->second.byte_length != static_cast<std::int64_t>(expected)) {
            return fail("blob chunk durable index conflicts with its manifest");
        }
        struct stat status {};
        if (::lstat(expected_path.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                state.missing_chunk_indexes.push_back(i);
                continue;
            }
            return fail(os_error_text(errno));
        }
        // The chunk folder is canonical and inside the blob folder, and a
        // regular file (never a link) in it is where it says; its bytes were
        // proven when it was put, and finalization proves them again, all
        // chunks in one pass, before anything is published.
        if (!S_ISREG(status.st_mode)) return fail("artifact blob path is not a real regular file");
        if (static_cast<std::uint64_t>(status.st_size) != expected) {
            return fail("artifact blob file length does not match manifest");
        }
    }
    state.complete = state.missing_chunk_indexes.empty();
    return state;
}

namespace {

ArtifactBlobState blob_state_row(const storage::Statement& row) {
    return ArtifactBlobState{.blob_id = row.column_text(0),
                             .sha256 = row.column_text(1),
                             .byte_length = row.column_int64(2),
                             .chunk_count = row.column_int64(3),
                             .status = row.column_text(4),
                             .transport = "local-content-addressed",
                             .updated_at = row.column_text(5),
                             .owner_account_ref = row.column_text(6)};
}

}  // namespace

Result<std::vector<ArtifactBlobState>> ArtifactStore::list_blob_states_scoped(const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    return m_db.query_all(
        "SELECT blob_id, sha256, byte_length, chunk_count, status, updated_at, owner_account_ref FROM "
        "artifact_blob_manifests WHERE owner_account_ref = ?1 ORDER BY updated_at DESC, blob_id",
        blob_state_row, account);
}

Result<std::vector<ArtifactBlobState>> ArtifactStore::list_blob_states_of_scoped(
    const std::vector<std::string>& blob_ids, const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    if (blob_ids.empty()) return std::vector<ArtifactBlobState>{};
    const std::string ids = TRY(dispatcher::write_text(blob_ids));
    return m_db.query_all_cached(
        "SELECT blob_id, sha256, byte_length, chunk_count, status, updated_at, owner_account_ref FROM "
        "artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id IN (SELECT value FROM json_each(?2)) "
        "ORDER BY updated_at DESC, blob_id",
        blob_state_row, account, ids);
}

Result<std::optional<std::string>> ArtifactStore::blob_status_owned(std::string_view owner, std::string_view blob_id) {
    return m_db.query_one(
        "SELECT status FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2",
        [](const storage::Statement& row) { return row.column_text(0); }, std::string(owner), std::string(blob_id));
}

Result<void> ArtifactStore::discard_blob_scoped(std::string_view blob_id, const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    const auto exists = TRY(m_db.query_one(
        "SELECT EXISTS(SELECT 1 FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2)",
        [](const storage::Statement& row) { return row.column_int64(0) != 0; }, account, std::string(blob_id)));
    if (!exists || !*exists) return {};
    const fs::path blob_dir = TRY(secure_blob_directory(account, blob_id));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(blob_dir, ec))) {
        fs::remove_all(blob_dir, ec);
        if (ec) return fail(os_error_text(ec.value()));
    }
    TRY(m_db.execute("DELETE FROM artifact_blob_chunks WHERE owner_account_ref = ?1 AND blob_id = ?2", account,
                     std::string(blob_id)));
    TRY(m_db.execute("DELETE FROM artifact_blob_manifests WHERE owner_account_ref = ?1 AND blob_id = ?2", account,
                     std::string(blob_id)));
    return {};
}

}  // namespace talix::artifacts
