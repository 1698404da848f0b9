// Blob finalization: the stored chunks joined into `content`, proven against
// the manifest, moved into place atomically and the manifest marked complete.
// This is where a blob's bytes are proven once in full: chunks are hashed
// when put, not again on every later put, so a chunk file altered on disk
// since is caught here, before anything is published.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "artifacts/file_primitives.h"
#include "artifacts/store.h"
#include "base/failpoint.h"
#include "base/unique_fd.h"
#include "crypto/sha256.h"

namespace talix::artifacts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CONTENT_TEMPORARY_PREFIX = ".content-";

// Why a joined blob missed its manifest: a chunk file whose bytes changed
// on disk after it was put, named as such; nothing when every chunk still
// holds its own hash (then the manifest's whole hash is what disagrees).
Result<void> prove_each_chunk(const fs::path& blob_dir, const BlobManifest& manifest) {
    for (std::uint64_t index = 0; index < manifest.chunk_hashes.size(); ++index) {
        const std::uint64_t expected = TRY(expected_chunk_length(manifest, index));
        const auto [count, hash] =
            TRY(streaming_file_sha256(blob_dir / "chunks" / chunk_file_name(index), expected));
        if (count != expected || hash != manifest.chunk_hashes[index]) {
            return fail("blob chunk durable content failed manifest verification");
        }
    }
    return {};
}

}  // namespace

Result<fs::path> ArtifactStore::finalize_blob_scoped(std::string_view blob_id,
                                                     const std::optional<std::string>& owner) {
    const std::string account = TRY(scoped_owner(owner));
    const BlobManifest manifest = TRY(load_manifest_owned(account, blob_id));
    const BlobResumeState state = TRY(blob_resume_state_owned(account, blob_id));
    if (!state.complete) return fail("blob has missing chunks and cannot be finalized");
    const fs::path blob_dir = TRY(secure_blob_directory(account, blob_id));
    const fs::path target = blob_dir / "content";

    struct stat status {};
    if (::stat(target.c_str(), &status) == 0) {
        TRY(verify_existing_blob_file(blob_dir, target, manifest.byte_length));
        const auto [count, hash] = TRY(streaming_file_sha256(target, manifest.byte_length));
        if (count != manifest.byte_length || hash != manifest.sha256) {
            return fail("existing blob content failed manifest verification");
        }
        TRY(mark_blob_complete_owned(account, blob_id));
        return target;
    }
    TRY(cleanup_matching_temporary_files(blob_dir, CONTENT_TEMPORARY_PREFIX));
    LockedTemporary created = TRY(create_locked_temporary(blob_dir, CONTENT_TEMPORARY_PREFIX));
    const fs::path temporary = created.path;
    if (auto assembled = assemble(account, blob_id, manifest, blob_dir, std::move(created.fd), temporary, target);
        !assembled) {
        ::unlink(temporary.c_str());
        return fail(std::move(assembled).error());
    }
    TALIX_FAILPOINT("artifacts.blob_content_in_place");
    TRY(mark_blob_complete_owned(account, blob_id));
    return target;
}

Result<void> ArtifactStore::assemble(std::string_view owner, std::string_view blob_id, const BlobManifest& manifest,
                                     const fs::path& blob_dir, UniqueFd out, const fs::path& temporary,
                                     const fs::path& target) {
    crypto::Sha256 whole;
    std::uint64_t total = 0;
    for (std::uint64_t index = 0; index < manifest.chunk_hashes.size(); ++index) {
        const auto stored = TRY(m_db.query_one(
            "SELECT stored_path FROM artifact_blob_chunks WHERE owner_account_ref = ?1 AND blob_id = ?2 AND "
            "chunk_index = ?3",
            [](const storage::Statement& row) { return row.column_text(0); }, std::string(owner),
            std::string(blob_id), index));
        if (!stored) return fail("blob chunk row is missing");
        const fs::path expected_path = blob_dir / "chunks" / chunk_file_name(index);
        if (fs::path(*stored) != expected_path) return fail("blob chunk storage path failed account binding");
        const std::uint64_t expected = TRY(expected_chunk_length(manifest, index));
        TRY(verify_existing_blob_file(blob_dir, expected_path, expected));
        UniqueFd in(::open(expected_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!in) return fail(os_error_text(errno));
        TRY(verify_open_blob_file_length(in.get(), expected));
        TRY(stream_copy_and_hash(in.get(), out.get(), expected, whole));
        if (total + expected < total) return fail("blob assembled byte length overflowed");
        // Start writing this chunk's part out now, while the next ones are
        // copied and hashed: the flush at the end then waits for less. Only
        // a hint; the flush below is what makes the file durable.
        (void)::sync_file_range(out.get(), static_cast<off_t>(total), static_cast<off_t>(expected),
                                SYNC_FILE_RANGE_WRITE);
        total += expected;
        if (total > manifest.byte_length) return fail("blob assembled length exceeds manifest");
    }
    if (::fsync(out.get()) != 0) return fail(os_error_text(errno));
    const auto digest = whole.finish();
    const std::string hash = crypto::hex_lower(crypto::ByteView(digest.data(), digest.size()));
    if (total != manifest.byte_length || hash != manifest.sha256) {
        TRY(prove_each_chunk(blob_dir, manifest));
        return fail("blob final hash or length does not match manifest");
    }
    TALIX_FAILPOINT("artifacts.content_assembled");
    // Renamed while its lock is still held, so no sweep takes it first.
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
    if (::close(out.release()) != 0) return fail(os_error_text(errno));
    return sync_directory_after_rename(blob_dir);
}

Result<void> ArtifactStore::mark_blob_complete_owned(std::string_view owner, std::string_view blob_id) {
    TRY(m_db.execute(
        "UPDATE artifact_blob_manifests SET status = 'complete', updated_at = ?3 WHERE owner_account_ref = ?1 AND "
        "blob_id = ?2",
        std::string(owner), std::string(blob_id), now_rfc3339()));
    if (m_db.changes() != 1) return fail("blob manifest disappeared before completion was durable");
    return {};
}

}  // namespace talix::artifacts
