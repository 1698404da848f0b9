#include "memory/notes.h"

#include "storage/sqlite.h"

namespace talix::memory {

void to_json(json::Ordered& out, const MemoryNote& n) {
    out = json::Ordered::object();
    out["id"] = n.id;
    out["title"] = n.title;
    out["path"] = n.path;
    out["relativePath"] = n.relative_path;
    out["hash"] = n.hash;
    out["tags"] = n.tags;
    out["links"] = n.links;
    out["backlinks"] = n.backlinks;
    out["frontmatter"] = n.frontmatter;
    out["attachments"] = n.attachments;
    out["projectRefs"] = n.project_refs;
    out["agentRefs"] = n.agent_refs;
    out["source"] = n.source;
    out["updatedAt"] = n.updated_at;
}

void to_json(json::Ordered& out, const MemoryAgentLink& l) {
    out = json::Ordered::object();
    out["agentId"] = l.agent_id;
    out["enabled"] = l.enabled;
    out["accessMode"] = l.access_mode;
    out["scopes"] = l.scopes;
    out["updatedAt"] = l.updated_at;
}

void from_json(const json::Ordered& in, MemoryNote& n) {
    n.id = in.at("id").get<std::string>();
    n.title = in.at("title").get<std::string>();
    n.path = in.at("path").get<std::string>();
    n.relative_path = in.at("relativePath").get<std::string>();
    n.hash = in.at("hash").get<std::string>();
    n.tags = in.at("tags").get<std::vector<std::string>>();
    n.links = in.at("links").get<std::vector<std::string>>();
    n.backlinks = in.at("backlinks").get<std::vector<std::string>>();
    n.frontmatter = in.at("frontmatter").get<std::vector<std::string>>();
    n.attachments = in.at("attachments").get<std::vector<std::string>>();
    n.project_refs = in.at("projectRefs").get<std::vector<std::string>>();
    n.agent_refs = in.at("agentRefs").get<std::vector<std::string>>();
    n.source = in.at("source").get<std::string>();
    n.updated_at = in.at("updatedAt").get<std::string>();
}

void from_json(const json::Ordered& in, MemoryAgentLink& l) {
    l.agent_id = in.at("agentId").get<std::string>();
    l.enabled = in.at("enabled").get<bool>();
    l.access_mode = in.at("accessMode").get<std::string>();
    l.scopes = in.at("scopes").get<std::vector<std::string>>();
    l.updated_at = in.at("updatedAt").get<std::string>();
}

Result<std::string> text_list_column(const std::vector<std::string>& items) {
    return json::write_compact(json::Value(items));
}

std::vector<std::string> text_list_from_column(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_array()) return {};
    std::vector<std::string> out;
    out.reserve(parsed->size());
    for (const json::Value& item : *parsed) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

namespace {

constexpr std::string_view NOTE_COLUMNS =
    "SELECT id, title, path, relative_path, hash, tags_json, links_json, backlinks_json, frontmatter_json, "
    "attachments_json, project_refs_json, agent_refs_json, source, updated_at FROM memory_notes "
    "ORDER BY updated_at DESC, title ASC LIMIT ?1";
// SQLite reads a negative limit as none.
constexpr int NO_LIMIT = -1;

MemoryNote note_from_row(const storage::Statement& s) {
    MemoryNote n;
    n.id = s.column_text(0);
    n.title = s.column_text(1);
    n.path = s.column_text(2);
    n.relative_path = s.column_text(3);
    n.hash = s.column_text(4);
    n.tags = text_list_from_column(s.column_text(5));
    n.links = text_list_from_column(s.column_text(6));
    n.backlinks = text_list_from_column(s.column_text(7));
    n.frontmatter = text_list_from_column(s.column_text(8));
    n.attachments = text_list_from_column(s.column_text(9));
    n.project_refs = text_list_from_column(s.column_text(10));
    n.agent_refs = text_list_from_column(s.column_text(11));
    n.source = s.column_text(12);
    n.updated_at = s.column_text(13);
    return n;
}

template <class T>
json::Ordered section_of(const std::vector<T>& items) {
    json::Ordered out = json::Ordered::array();
    for (const T& item : items) {
        json::Ordered element;
        to_json(element, item);
        out.push_back(std::move(element));
    }
    return out;
}

}  // namespace

Result<std::vector<MemoryNote>> load_memory_notes(storage::Connection& db) {
    return db.query_all(NOTE_COLUMNS, note_from_row, STATE_NOTE_LIMIT);
}

Result<std::vector<MemoryNote>> load_all_memory_notes(storage::Connection& db) {
    return db.query_all(NOTE_COLUMNS, note_from_row, NO_LIMIT);
}

Result<void> upsert_memory_note(storage::Connection& db, const MemoryNote& n) {
    const std::string tags = TRY(text_list_column(n.tags));
    const std::string links = TRY(text_list_column(n.links));
    const std::string backlinks = TRY(text_list_column(n.backlinks));
    const std::string frontmatter = TRY(text_list_column(n.frontmatter));
    const std::string attachments = TRY(text_list_column(n.attachments));
    const std::string project_refs = TRY(text_list_column(n.project_refs));
    const std::string agent_refs = TRY(text_list_column(n.agent_refs));
    return db.execute(
        "INSERT INTO memory_notes (id, title, path, relative_path, hash, tags_json, links_json, backlinks_json, "
        "frontmatter_json, attachments_json, project_refs_json, agent_refs_json, source, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT(id) DO UPDATE SET title = excluded.title, path = excluded.path, "
        "relative_path = excluded.relative_path, hash = excluded.hash, tags_json = excluded.tags_json, "
        "links_json = excluded.links_json, backlinks_json = excluded.backlinks_json, "
        "frontmatter_json = excluded.frontmatter_json, attachments_json = excluded.attachments_json, "
        "project_refs_json = excluded.project_refs_json, agent_refs_json = excluded.agent_refs_json, "
        "source = excluded.source, updated_at = excluded.updated_at",
        n.id, n.title, n.path, n.relative_path, n.hash, tags, links, backlinks, frontmatter, attachments, project_refs,
        agent_refs, n.source, n.updated_at);
}

Result<std::vector<MemoryAgentLink>> load_memory_links(storage::Connection& db) {
    return db.query_all(
        "SELECT agent_id, enabled, access_mode, scopes_json, updated_at FROM memory_agent_links "
        "ORDER BY updated_at DESC",
        [](const storage::Statement& s) {
            MemoryAgentLink l;
            l.agent_id = s.column_text(0);
            l.enabled = s.column_int64(1) == 1;
            l.access_mode = s.column_text(2);
            l.scopes = text_list_from_column(s.column_text(3));
            l.updated_at = s.column_text(4);
            return l;
        });
}

Result<void> upsert_memory_link(storage::Connection& db, const MemoryAgentLink& l) {
    const std::string scopes = TRY(text_list_column(l.scopes));
    return db.execute(
        "INSERT INTO memory_agent_links (agent_id, enabled, access_mode, scopes_json, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(agent_id) DO UPDATE SET enabled = excluded.enabled, "
        "access_mode = excluded.access_mode, scopes_json = excluded.scopes_json, updated_at = excluded.updated_at",
        l.agent_id, l.enabled, l.access_mode, scopes, l.updated_at);
}

Result<json::Ordered> memory_notes_section(storage::Connection& db) {
    return section_of(TRY(load_memory_notes(db)));
}

Result<json::Ordered> memory_links_section(storage::Connection& db) {
    return section_of(TRY(load_memory_links(db)));
}

}  // namespace talix::memory
