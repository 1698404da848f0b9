#include "memory/projection/folder_sources.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/failpoint.h"
#include "crypto/sha256.h"
#include "crypto/uuid.h"
#include "memory/wiki/store.h"

namespace talix::memory::projection {

namespace {

struct CurrentItem {
    std::int64_t revision = 0;
    std::string version_id;
    std::string body;
    bool deleted = false;
};

struct ImportRecord {
    std::string version_id;
    std::string content_sha256;
};

struct Counts {
    std::uint64_t imported = 0;
    std::uint64_t updated = 0;
    std::uint64_t unchanged = 0;
    std::uint64_t preserved = 0;
    std::uint64_t conflicts = 0;
    std::vector<std::string> conflict_paths;
};

std::string provenance_prefix(std::string_view relative_path) {
    return "Source file: " + std::string(relative_path) + "\nContent SHA-256: ";
}

// Whether the item is the import's own: its record names the current
// version or, without a record, it is an untouched first version that
// carries this source's header.
bool owned_by_import(const CurrentItem& item, const std::optional<ImportRecord>& record,
                     std::string_view relative_path) {
    if (record) return record->version_id == item.version_id;
    return item.revision == 1 && item.body.starts_with(provenance_prefix(relative_path));
}

Result<void> write_source(ledger::MemoryStore& store, const WikiProjection& projection,
                          std::string_view account_ref, const folder_import::ImportedSource& source,
                          const std::string& item_id, std::int64_t expected_revision, std::string_view source_root,
                          std::string_view now) {
    auto& db = store.connection();
    const wiki::WikiMutation mutation{.account_ref = std::string(account_ref),
                                      .request_id = "folder." + crypto::Uuid::random_v4().hyphenated(),
                                      .id = item_id,
                                      .expected_revision = expected_revision,
                                      .action = wiki::WikiAction::save,
                                      .kind = wiki::WikiKind::source,
                                      .title = source.title,
                                      .body = source.body,
                                      .source_version_ids = {}};
    TRY(wiki::apply_mutation(db, account_ref, mutation, now));
    if (source.sealed_body) {
        // The note's record holds the user's text sealed; the wiki item
        // holds the redacted copy every reader gets.
        const auto item = TRY(wiki::load_current(db, account_ref, item_id));
        if (!item) return fail("wiki item is missing after its own write");
        TRY(project_wiki_item(store, projection, account_ref, *item, std::string(source_root), now, true,
                              &*source.sealed_body));
    } else {
        TRY(project_current_wiki_item(store, projection, account_ref, item_id, std::string(source_root), now));
    }
    const auto version_id = TRY(db.query_one(
        "SELECT version_id FROM wiki_items WHERE account_ref=?1 AND item_id=?2",
        [](const storage::Statement& row) { return row.column_text(0); }, account_ref, item_id));
    if (!version_id) return fail("wiki item is missing after its own write");
    TRY(db.execute(
        "INSERT INTO wiki_folder_import_versions(account_ref,item_id,version_id,content_sha256) "
        "VALUES(?1,?2,?3,?4) ON CONFLICT(account_ref,item_id) DO UPDATE SET "
        "version_id=excluded.version_id,content_sha256=excluded.content_sha256",
        account_ref, item_id, *version_id, source.content_sha256));
    TALIX_FAILPOINT("folder_sources.item_recorded");
    return {};
}

}  // namespace

std::string folder_source_item_id(std::string_view source_root, std::string_view relative_path) {
    std::string key(source_root);
    key += ':';
    key += relative_path;
    return "import." + crypto::sha256_hex(key);
}

Result<bool> folder_source_absent(ledger::MemoryStore& store, std::string_view account_ref,
                                  std::string_view source_root, std::string_view relative_path) {
    auto& db = store.connection();
    const auto table = TRY(db.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'wiki_items'",
                                        [](const storage::Statement&) { return 1; }));
    if (!table) return true;
    // The same id and the same look-up as the import's: an item that exists
    // in any state is one an add import leaves alone.
    const auto found = TRY(db.query_one("SELECT 1 FROM wiki_items WHERE account_ref=?1 AND item_id=?2",
                                        [](const storage::Statement&) { return 1; }, account_ref,
                                        folder_source_item_id(source_root, relative_path)));
    return !found;
}

Result<std::uint64_t> count_absent_folder_sources(ledger::MemoryStore& store, std::string_view account_ref,
                                                 const std::vector<folder_import::ImportedSource>& sources,
                                                 std::string_view source_root) {
    std::uint64_t absent = 0;
    for (const auto& source : sources) absent += TRY(folder_source_absent(store, account_ref, source_root, source.relative_path)) ? 1 : 0;
    return absent;
}

Result<json::Value> import_folder_sources_mode(ledger::MemoryStore& store, const WikiProjection& projection,
                                               std::string_view account_ref,
                                               std::vector<folder_import::ImportedSource> sources,
                                               std::string_view source_root, std::string_view now, bool sync) {
    auto& db = store.connection();
    TRY(wiki::ensure_schema(db));
    return wiki::with_immediate(db, [&]() -> Result<json::Value> {
        Counts counts;
        for (const auto& source : sources) {
            const std::string item_id = folder_source_item_id(source_root, source.relative_path);
            const auto current = TRY(db.query_one(
                "SELECT revision,version_id,body,deleted FROM wiki_items WHERE account_ref=?1 AND item_id=?2",
                [](const storage::Statement& row) {
                    return CurrentItem{row.column_int64(0), row.column_text(1), row.column_text(2),
                                       row.column_int64(3) != 0};
                },
                account_ref, item_id));
            std::int64_t expected_revision = 0;
            if (current) {
                if (!sync) {
                    ++counts.preserved;
                    continue;
                }
                bool conflict = current->deleted;
                if (!conflict) {
                    const auto record = TRY(db.query_one(
                        "SELECT version_id,content_sha256 FROM wiki_folder_import_versions "
                        "WHERE account_ref=?1 AND item_id=?2",
                        [](const storage::Statement& row) {
                            return ImportRecord{row.column_text(0), row.column_text(1)};
                        },
                        account_ref, item_id));
                    conflict = !owned_by_import(*current, record, source.relative_path);
                }
                if (conflict) {
                    ++counts.conflicts;
                    if (counts.conflict_paths.size() < MAX_CONFLICT_PATHS) {
                        counts.conflict_paths.push_back(source.relative_path);
                    }
                    continue;
                }
                if (current->body == source.body) {
                    ++counts.unchanged;
                    continue;
                }
                expected_revision = current->revision;
            }
            TRY(write_source(store, projection, account_ref, source, item_id, expected_revision, source_root, now));
            ++(current ? counts.updated : counts.imported);
        }
        json::Value summary = json::Value::object();
        summary["accountRef"] = account_ref;
        summary["sourceRoot"] = source_root;
        summary["imported"] = counts.imported;
        summary["updated"] = counts.updated;
        summary["unchanged"] = counts.unchanged;
        summary["preserved"] = counts.preserved;
        summary["conflicts"] = counts.conflicts;
        summary["conflictPaths"] = counts.conflict_paths;
        TALIX_FAILPOINT("folder_sources.before_commit");
        return summary;
    });
}

}  // namespace talix::memory::projection
