#include "memory/vault_state.h"

#include "common/ids.h"
#include "storage/sqlite.h"

namespace talix::memory {

namespace {

json::Ordered skipped_notes_json(const std::vector<SkippedVaultNote>& notes) {
    json::Ordered out = json::Ordered::array();
    for (const SkippedVaultNote& note : notes) out.push_back({{"path", note.path}, {"reason", note.reason}});
    return out;
}

std::vector<SkippedVaultNote> skipped_notes_from(const json::Ordered& in) {
    std::vector<SkippedVaultNote> out;
    for (const json::Ordered& note : in) {
        out.push_back({note.at("path").get<std::string>(), note.at("reason").get<std::string>()});
    }
    return out;
}

// The stored column; text that is not such a list reads as none.
std::vector<SkippedVaultNote> skipped_notes_from_text(const std::string& text) {
    try {
        const json::Ordered parsed = json::Ordered::parse(text);
        if (parsed.is_array()) return skipped_notes_from(parsed);
    } catch (const std::exception&) {
    }
    return {};
}

}  // namespace

void to_json(json::Ordered& out, const MemoryVaultState& v) {
    out = json::Ordered::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["connectorKind"] = v.connector_kind;
    out["machineId"] = json::or_null(v.machine_id);
    out["rootPath"] = v.root_path;
    out["status"] = v.status;
    out["noteCount"] = v.note_count;
    out["linkCount"] = v.link_count;
    out["manifestPath"] = json::or_null(v.manifest_path);
    out["updatedAt"] = v.updated_at;
    out["skippedNoteCount"] = v.skipped_note_count;
    out["skippedNotes"] = skipped_notes_json(v.skipped_notes);
}

namespace {
std::optional<std::string> optional_text(const json::Ordered& in, const char* key) {
    const json::Ordered& value = in.at(key);
    if (value.is_null()) return std::nullopt;
    return value.get<std::string>();
}
}  // namespace

void from_json(const json::Ordered& in, MemoryVaultState& out) {
    out.id = in.at("id").get<std::string>();
    out.name = in.at("name").get<std::string>();
    out.connector_kind = in.at("connectorKind").get<std::string>();
    out.machine_id = optional_text(in, "machineId");
    out.root_path = in.at("rootPath").get<std::string>();
    out.status = in.at("status").get<std::string>();
    out.note_count = in.at("noteCount").get<std::int64_t>();
    out.link_count = in.at("linkCount").get<std::int64_t>();
    out.manifest_path = optional_text(in, "manifestPath");
    out.updated_at = in.at("updatedAt").get<std::string>();
    out.skipped_note_count = in.contains("skippedNoteCount") ? in.at("skippedNoteCount").get<std::int64_t>() : 0;
    out.skipped_notes = in.contains("skippedNotes") ? skipped_notes_from(in.at("skippedNotes"))
                                                     : std::vector<SkippedVaultNote>{};
}

std::string memory_manifest_path(const std::filesystem::path& root) {
    return (root / "memory" / "context-manifest.json").string();
}

MemoryVaultState default_memory_vault(const std::filesystem::path& root) {
    MemoryVaultState vault;
    vault.id = "default";
    vault.name = "TALIX Local Vault";
    vault.connector_kind = "local_folder";
    vault.root_path = (root / "memory" / "vault").string();
    vault.status = "ready";
    vault.manifest_path = memory_manifest_path(root);
    vault.updated_at = now_rfc3339();
    return vault;
}

Result<MemoryVaultState> load_memory_vault(storage::Connection& db, const std::filesystem::path& root) {
    auto row = TRY(db.query_one(
        "SELECT id, name, connector_kind, machine_id, root_path, status, note_count, link_count, manifest_path, "
        "updated_at, skipped_note_count, skipped_notes_json FROM memory_vault WHERE id = 'default'",
        [](const storage::Statement& s) {
            MemoryVaultState v;
            v.id = s.column_text(0);
            v.name = s.column_text(1);
            v.connector_kind = s.column_text(2);
            v.machine_id = s.column_optional_text(3);
            v.root_path = s.column_text(4);
            v.status = s.column_text(5);
            v.note_count = s.column_int64(6);
            v.link_count = s.column_int64(7);
            v.manifest_path = s.column_optional_text(8);
            v.updated_at = s.column_text(9);
            v.skipped_note_count = s.column_int64(10);
            v.skipped_notes = skipped_notes_from_text(s.column_text(11));
            return v;
        }));
    if (!row) return default_memory_vault(root);
    return std::move(*row);
}

Result<void> upsert_memory_vault(storage::Connection& db, const MemoryVaultState& v) {
    return db.execute(
        "INSERT INTO memory_vault (id, name, connector_kind, machine_id, root_path, status, note_count, link_count, "
        "manifest_path, updated_at, skipped_note_count, skipped_notes_json) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, connector_kind = excluded.connector_kind, "
        "machine_id = excluded.machine_id, root_path = excluded.root_path, status = excluded.status, "
        "note_count = excluded.note_count, link_count = excluded.link_count, "
        "manifest_path = excluded.manifest_path, updated_at = excluded.updated_at, "
        "skipped_note_count = excluded.skipped_note_count, skipped_notes_json = excluded.skipped_notes_json",
        v.id, v.name, v.connector_kind, v.machine_id, v.root_path, v.status, v.note_count, v.link_count,
        v.manifest_path, v.updated_at, v.skipped_note_count, skipped_notes_json(v.skipped_notes).dump());
}

}  // namespace talix::memory
