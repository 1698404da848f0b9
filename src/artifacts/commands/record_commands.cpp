// The record, snapshot, blob and files-area commands.
#include <algorithm>

#include "accounts/account_authority.h"
#include "artifacts/commands/command_table.h"
#include "artifacts/commands/page_cursor.h"
#include "artifacts/commands/session.h"
#include "artifacts/sync_receipt.h"
#include "base/unicode.h"
#include "ondova/artifacts/outbox.h"
#include "ondova/artifacts/queue.h"
#include "workspace/files_scope.h"

namespace talix::artifacts::commands {

namespace {

std::string text_of(const ByteArray& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string trimmed(std::string_view text) { return std::string(unicode::trim_whitespace(text)); }

// ---------------------------------------------------------------- the snapshot's text
//
// The snapshot's answer is written straight to the text the page reads,
// without a value tree of its thousands of records first: each record,
// blob and receipt as the record codec writes it, which is the compact text
// its tree is written as (the same escapes, numbers and member order); each
// conflict through its own small tree.

bool append_conflict(std::string& out, const ArtifactConflict& conflict) {
    // The compact writer's options (json::write_compact).
    const json::WriteOptions compact{.exponent_sign = json::ExponentSign::negative_only};
    return json::append_json(out, conflict_to_ordered(conflict), compact).has_value();
}

template <class T>
bool append_codec(std::string& out, const T& item) {
    return dispatcher::Codec<T>::write(out, item);
}

template <class T>
bool append_list(std::string& out, std::string_view name, const std::vector<T>& items,
                 bool (*append)(std::string&, const T&)) {
    out += '"';
    out += name;
    out += "\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        if (!append(out, items[i])) return false;
    }
    out += ']';
    return true;
}

}  // namespace

Result<ArtifactSnapshot> read_artifact_snapshot_lists() {
    auto session = TRY(open_authority_held_session(WorkspaceStart::reading));
    const std::optional<std::string> owner = session.authority.owner_account_ref;
    ArtifactSnapshot snapshot;
    {
        auto store = TRY(artifact_store(session.root));
        snapshot.records = TRY(store.list_scoped(true, owner));
        snapshot.conflicts = TRY(store.list_conflicts_scoped(owner));
        snapshot.blobs = TRY(store.list_blob_states_scoped(owner));
        // On the authority connection, with the keys the store has read.
        snapshot.outbox = TRY(ondova::artifacts::load_artifact_sync_receipts_under_authority(
            session.db, store.seal_keys().key_store(), session.authority));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    return snapshot;
}

json::Ordered snapshot_tree(const ArtifactSnapshot& snapshot) {
    json::Ordered tree = json::Ordered::object();
    // Room for the four lists up front: a member added to a full object
    // copies the ones before it, the records included.
    tree.get_ref<json::Ordered::object_t&>().reserve(4);
    tree["records"] = dispatcher::to_ordered(snapshot.records);
    json::Ordered conflicts = json::Ordered::array();
    for (const auto& conflict : snapshot.conflicts) conflicts.push_back(conflict_to_ordered(conflict));
    tree["conflicts"] = std::move(conflicts);
    tree["blobs"] = dispatcher::to_ordered(snapshot.blobs);
    tree["outbox"] = dispatcher::to_ordered(snapshot.outbox);
    return tree;
}

namespace {

// The four lists' members, without the braces around them.
bool append_snapshot_members(std::string& out, const ArtifactSnapshot& snapshot) {
    // About what a record, a receipt and a blob's state take as text.
    out.reserve(out.size() + 64 + snapshot.records.size() * 640 + snapshot.outbox.size() * 320 +
                snapshot.blobs.size() * 256);
    if (!append_list(out, "records", snapshot.records, append_codec<ArtifactRecord>)) return false;
    out += ',';
    if (!append_list(out, "conflicts", snapshot.conflicts, append_conflict)) return false;
    out += ',';
    if (!append_list(out, "blobs", snapshot.blobs, append_codec<ArtifactBlobState>)) return false;
    out += ',';
    return append_list(out, "outbox", snapshot.outbox, append_codec<ArtifactSyncReceipt>);
}

// A written text (json::written_text_of): binary data of that subtype,
// which the bridge passes on as it stands.
json::Ordered written_text(const std::string& text) {
    return json::Ordered::binary(std::vector<std::uint8_t>(text.begin(), text.end()), json::WRITTEN_TEXT_SUBTYPE);
}

}  // namespace

std::optional<std::string> snapshot_text(const ArtifactSnapshot& snapshot) {
    std::string out = "{";
    if (!append_snapshot_members(out, snapshot)) return std::nullopt;
    out += '}';
    return out;
}

Result<json::Ordered> read_artifact_snapshot() {
    const ArtifactSnapshot snapshot = TRY(read_artifact_snapshot_lists());
    std::optional<std::string> text = snapshot_text(snapshot);
    // Text that cannot be written (not UTF-8) is answered as the tree, which
    // the bridge then refuses with its own sentence, as it always has.
    if (!text) return snapshot_tree(snapshot);
    return written_text(*text);
}

Result<ArtifactSnapshotPage> read_artifact_snapshot_page_lists(std::optional<std::uint64_t> limit,
                                                               std::optional<std::string> cursor) {
    const std::uint64_t size = limit.value_or(ARTIFACT_PAGE_DEFAULT_LIMIT);
    if (size < 1 || size > ARTIFACT_PAGE_MAX_LIMIT) return fail(std::string(ARTIFACT_PAGE_LIMIT_REFUSED));
    auto session = TRY(open_authority_held_session(WorkspaceStart::reading));
    const std::string& owner = session.authority.owner_account_ref;
    std::optional<ArtifactRecordPlace> after;
    // An empty position is the first page, as an absent one is.
    if (cursor && !cursor->empty()) after = TRY(decode_page_cursor(*cursor, owner));
    ArtifactSnapshotPage page;
    {
        auto store = TRY(artifact_store(session.root));
        // The view reads page after page: the data keys stay read between
        // its reads while the same account holds the same authority, as
        // they do between the phone's requests.
        store.seal_keys().keep_between_reads(owner + "@" + std::to_string(session.authority.authority_revision));
        ArtifactRecordPage records = TRY(store.list_page_scoped(after, static_cast<std::size_t>(size), owner));
        page.has_more = records.has_more;
        page.lists.records = std::move(records.records);
        std::vector<std::string> artifact_ids;
        std::vector<std::string> blob_ids;
        std::vector<ondova::artifacts::ArtifactRequest> requests;
        for (const ArtifactRecord& record : page.lists.records) {
            artifact_ids.push_back(record.artifact_id);
            if (record.blob_id && std::find(blob_ids.begin(), blob_ids.end(), *record.blob_id) == blob_ids.end())
                blob_ids.push_back(*record.blob_id);
            requests.push_back({record.artifact_id, ondova::artifacts::artifact_correlation_id(record)});
        }
        page.lists.conflicts = TRY(store.list_conflicts_of_scoped(artifact_ids, owner));
        page.lists.blobs = TRY(store.list_blob_states_of_scoped(blob_ids, owner));
        page.lists.outbox = TRY(ondova::artifacts::load_artifact_sync_receipts_of_artifacts(
            session.db, store.seal_keys().key_store(), session.authority, requests));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    if (page.has_more) {
        const ArtifactRecord& last = page.lists.records.back();
        page.next_cursor = encode_page_cursor({last.created_at, last.artifact_id}, owner);
        // A place too long for a position cannot be read past; the page
        // says so rather than offering a position that would be refused.
        if (!page.next_cursor) return fail(std::string(ARTIFACT_PAGE_PLACE_TOO_LONG));
    }
    return page;
}

Result<json::Ordered> read_artifact_snapshot_page(std::optional<std::uint64_t> limit,
                                                  std::optional<std::string> cursor) {
    const ArtifactSnapshotPage page = TRY(read_artifact_snapshot_page_lists(limit, std::move(cursor)));
    std::string text = "{";
    if (!append_snapshot_members(text, page.lists)) {
        json::Ordered tree = snapshot_tree(page.lists);
        tree["hasMore"] = page.has_more;
        tree["nextCursor"] = page.next_cursor ? json::Ordered(*page.next_cursor) : json::Ordered(nullptr);
        return tree;
    }
    text += ",\"hasMore\":";
    text += page.has_more ? "true" : "false";
    text += ",\"nextCursor\":";
    // The position is base64url after a fixed prefix: nothing to escape.
    text += page.next_cursor ? "\"" + *page.next_cursor + "\"" : std::string("null");
    text += '}';
    return written_text(text);
}

Result<json::Ordered> read_artifact_record(std::string artifact_id) {
    auto session = TRY(open_authority_held_session(WorkspaceStart::reading));
    std::optional<ArtifactRecord> record;
    {
        auto store = TRY(artifact_store(session.root));
        record = TRY(store.read_scoped(trimmed(artifact_id), session.authority.owner_account_ref));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    return dispatcher::to_ordered(record);
}

Result<json::Ordered> accept_artifact_blob_manifest(BlobManifest manifest) {
    return lease_fenced_store_operation([&](ArtifactStore& store, const std::string& owner) -> Result<json::Ordered> {
        return dispatcher::to_ordered(TRY(store.accept_blob_manifest_scoped(manifest, owner)));
    });
}

Result<json::Ordered> put_artifact_blob_chunk(std::string blob_id, std::uint64_t index, ByteArray bytes) {
    return lease_fenced_store_operation([&](ArtifactStore& store, const std::string& owner) -> Result<json::Ordered> {
        return dispatcher::to_ordered(TRY(store.put_blob_chunk_scoped(trimmed(blob_id), index, text_of(bytes), owner)));
    });
}

Result<json::Ordered> finalize_artifact_blob(std::string blob_id) {
    return lease_fenced_store_operation([&](ArtifactStore& store, const std::string& owner) -> Result<json::Ordered> {
        TRY(store.finalize_blob_scoped(trimmed(blob_id), owner));
        return json::Ordered{{"verified", true}};
    });
}

Result<json::Ordered> read_artifact_workspace_file(std::string relative_path) {
    auto session = TRY(open_authority_held_session(WorkspaceStart::reading));
    std::string content;
    {
        auto store = TRY(artifact_store(session.root));
        const auto scope =
            TRY(workspace::files_workspace_scope(session.root, session.authority.owner_account_ref, false));
        content = TRY(store.read_workspace_file(scope, trimmed(relative_path)));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    json::Ordered reply = json::Ordered::object();
    reply["relativePath"] = relative_path;
    reply["bytes"] = json::byte_array<json::Ordered>(content);
    reply["contentHash"] = sha256_hex(content);
    return reply;
}

Result<std::string> write_artifact_workspace_file(std::string relative_path, ByteArray bytes,
                                                  std::optional<std::string> expected_hash) {
    auto session = TRY(open_authority_held_session());
    std::string hash;
    {
        auto store = TRY(artifact_store(session.root));
        const auto scope =
            TRY(workspace::files_workspace_scope(session.root, session.authority.owner_account_ref, true));
        hash = TRY(store.write_workspace_file(scope, trimmed(relative_path), text_of(bytes), expected_hash));
    }
    TRY(accounts::authority::assert_unchanged(session.db, session.authority));
    return hash;
}

}  // namespace talix::artifacts::commands
