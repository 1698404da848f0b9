#include "memory/wiki/store.h"

#include "base/unicode.h"
#include "crypto/uuid.h"

namespace talix::memory::wiki {
namespace {

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS wiki_item_versions (
  account_ref TEXT NOT NULL,
  item_id TEXT NOT NULL,
  version_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  deleted INTEGER NOT NULL,
  source_version_ids_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (account_ref, version_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS wiki_item_versions_item_revision
  ON wiki_item_versions (account_ref, item_id, revision);
CREATE TABLE IF NOT EXISTS wiki_items (
  account_ref TEXT NOT NULL,
  item_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  revision INTEGER NOT NULL,
  version_id TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted INTEGER NOT NULL,
  source_version_ids_json TEXT NOT NULL,
  PRIMARY KEY (account_ref, item_id)
);
CREATE TABLE IF NOT EXISTS wiki_requests (
  account_ref TEXT NOT NULL,
  request_id TEXT NOT NULL,
  payload_hash TEXT NOT NULL,
  PRIMARY KEY (account_ref, request_id)
);
CREATE TABLE IF NOT EXISTS wiki_folder_import_versions (
  account_ref TEXT NOT NULL,
  item_id TEXT NOT NULL,
  version_id TEXT NOT NULL,
  content_sha256 TEXT NOT NULL,
  PRIMARY KEY (account_ref, item_id)
);
)sql";

constexpr std::string_view ITEM_COLUMNS =
    "item_id, kind, title, body, revision, version_id, updated_at, deleted, source_version_ids_json";

Result<WikiItem> map_item(const storage::Statement& row) { return item_from_row(item_row(row)); }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Result<void> ensure_schema(storage::Connection& db) { return db.exec(SCHEMA); }

Result<WikiSnapshot> load_snapshot(storage::Connection& db, std::string_view account_ref) {
    WikiSnapshot snapshot;
    snapshot.account_ref = std::string(account_ref);
    snapshot.items = TRY(db.query_all("SELECT " + std::string(ITEM_COLUMNS) +
                                          " FROM wiki_items WHERE account_ref = ?1 ORDER BY item_id",
                                      map_item, account_ref));
    return snapshot;
}

Result<std::optional<WikiItem>> load_current(storage::Connection& db, std::string_view account_ref,
                                             std::string_view item_id) {
    return db.query_one("SELECT " + std::string(ITEM_COLUMNS) +
                            " FROM wiki_items WHERE account_ref = ?1 AND item_id = ?2",
                        map_item, account_ref, item_id);
}

ItemRow item_row(const storage::Statement& row) {
    return ItemRow{
        .item_id = row.column_text(0),
        .kind = row.column_text(1),
        .title = row.column_text(2),
        .body = row.column_text(3),
        .revision = row.column_int64(4),
        .version_id = row.column_text(5),
        .time = row.column_text(6),
        .deleted = row.column_int64(7),
        .source_version_ids_json = row.column_text(8),
    };
}

Result<WikiItem> item_from_row(ItemRow row) {
    const auto kind = dispatcher::enum_from_text<WikiKind>(row.kind);
    if (!kind) return fail("wiki kind is invalid");
    auto sources = dispatcher::read_text<std::vector<std::string>>(row.source_version_ids_json);
    if (!sources) return fail("wiki source references are invalid");
    return WikiItem{
        .id = std::move(row.item_id),
        .kind = *kind,
        .title = std::move(row.title),
        .body = std::move(row.body),
        .revision = row.revision,
        .version_id = std::move(row.version_id),
        .updated_at = std::move(row.time),
        .deleted = row.deleted != 0,
        .source_version_ids = std::move(*sources),
    };
}

Result<std::vector<std::string>> validate_source_refs(storage::Connection& db, std::string_view account_ref,
                                                      const WikiMutation& mutation) {
    const auto& refs = mutation.source_version_ids;
    if (mutation.kind == WikiKind::source) {
        if (!refs.empty()) return fail("wiki sources cannot reference sources");
        return std::vector<std::string>{};
    }
    if (refs.size() > MAX_SOURCE_REFS) return fail("wiki source references exceed the limit");
    if (refs.empty()) return std::vector<std::string>{};
    auto lookup = TRY(db.prepare(
        "SELECT versions.kind, versions.deleted, items.kind, items.deleted FROM wiki_item_versions AS versions"
        " JOIN wiki_items AS items ON items.account_ref = versions.account_ref AND items.item_id = versions.item_id"
        " WHERE versions.account_ref = ?1 AND versions.version_id = ?2"));
    for (const auto& ref : refs) {
        if (!is_valid_wiki_id(ref)) return fail("wiki source reference is invalid");
        lookup.reset();
        TRY(lookup.bind_all(account_ref, ref));
        const auto live_source = TRY(lookup.query_one([](const storage::Statement& row) {
            return row.column_text(0) == "source" && row.column_int64(1) == 0 && row.column_text(2) == "source" &&
                   row.column_int64(3) == 0;
        }));
        if (!live_source || !*live_source) return fail("wiki source reference is invalid");
    }
    return refs;
}

Result<void> persist_version(storage::Connection& db, std::string_view account_ref, std::string_view item_id,
                             const NewVersion& version, std::string_view now) {
    const std::string version_id = crypto::Uuid::random_v4().hyphenated();
    const std::string sources = TRY(dispatcher::write_text(version.source_version_ids));
    const std::string_view kind = dispatcher::enum_text(version.kind);
    const std::int64_t deleted = version.deleted ? 1 : 0;
    TRY(db.execute(
        "INSERT INTO wiki_item_versions (account_ref, item_id, version_id, revision, kind, title, body, deleted,"
        " source_version_ids_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        account_ref, item_id, version_id, version.revision, kind, version.title, version.body, deleted, sources, now));
    return db.execute(
        "INSERT INTO wiki_items (account_ref, item_id, kind, title, body, revision, version_id, updated_at, deleted,"
        " source_version_ids_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
        " ON CONFLICT (account_ref, item_id) DO UPDATE SET kind = excluded.kind, title = excluded.title,"
        " body = excluded.body, revision = excluded.revision, version_id = excluded.version_id,"
        " updated_at = excluded.updated_at, deleted = excluded.deleted,"
        " source_version_ids_json = excluded.source_version_ids_json",
        account_ref, item_id, kind, version.title, version.body, version.revision, version_id, now, deleted, sources);
}

Result<void> apply_mutation(storage::Connection& db, std::string_view account_ref, const WikiMutation& mutation,
                            std::string_view now) {
    if (!is_valid_wiki_id(mutation.request_id) || !is_valid_wiki_id(mutation.id)) return fail("wiki id is invalid");
    const auto current = TRY(load_current(db, account_ref, mutation.id));

    if (mutation.action == WikiAction::delete_) {
        if (!current) return fail("wiki item does not exist");
        if (current->deleted) return fail("wiki item is deleted");
        if (mutation.expected_revision != current->revision) return fail("wiki expected revision is stale");
        if (mutation.kind != current->kind) return fail("wiki item kind cannot change");
        return persist_version(db, account_ref, mutation.id,
                               NewVersion{.kind = current->kind,
                                          .title = current->title,
                                          .body = current->body,
                                          .source_version_ids = current->source_version_ids,
                                          .revision = current->revision + 1,
                                          .deleted = true},
                               now);
    }

    const std::string title(unicode::trim_whitespace(mutation.title));
    if (title.empty() || unicode::scalar_count(title) > MAX_TITLE_CHARS || holds_nul(title)) {
        return fail("wiki title is invalid");
    }
    if (mutation.body.size() > MAX_BODY_BYTES || holds_nul(mutation.body)) return fail("wiki body is invalid");
    auto sources = TRY(validate_source_refs(db, account_ref, mutation));

    std::int64_t revision = 1;
    if (!current) {
        if (mutation.expected_revision != 0) return fail("wiki item does not exist");
    } else {
        if (current->deleted) return fail("wiki item is deleted");
        if (mutation.expected_revision != current->revision) return fail("wiki expected revision is stale");
        if (mutation.kind != current->kind) return fail("wiki item kind cannot change");
        revision = current->revision + 1;
    }
    return persist_version(db, account_ref, mutation.id,
                           NewVersion{.kind = mutation.kind,
                                      .title = title,
                                      .body = mutation.body,
                                      .source_version_ids = std::move(sources),
                                      .revision = revision,
                                      .deleted = false},
                           now);
}

Result<WikiSnapshot> read_default_wiki(ledger::MemoryStore& store, std::string_view account_ref) {
    TRY(ensure_schema(store.connection()));
    return load_snapshot(store.connection(), account_ref);
}

Result<std::vector<WikiItem>> read_wiki_versions(ledger::MemoryStore& store, std::string_view account_ref,
                                                 std::string_view item_id) {
    if (!is_valid_wiki_id(item_id)) return fail("wiki id is invalid");
    auto& db = store.connection();
    TRY(ensure_schema(db));
    return db.query_all(
        "SELECT item_id, kind, title, body, revision, version_id, created_at, deleted, source_version_ids_json"
        " FROM wiki_item_versions WHERE account_ref = ?1 AND item_id = ?2 ORDER BY revision DESC LIMIT 100",
        map_item, account_ref, item_id);
}

}  // namespace talix::memory::wiki
