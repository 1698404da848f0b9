// The note index of the memory vault: one `memory_notes` row per indexed
// note (MemoryNote), and the agents' vault access (MemoryAgentLink, one
// `memory_agent_links` row per agent). The state document shows both through
// the loaders here. Values are plain; the row functions run on the caller's
// thread over the caller's connection.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace talix::storage {
class Connection;
}

namespace talix::memory {

struct MemoryNote {
    std::string id;
    std::string title;
    std::string path;
    std::string relative_path;
    std::string hash;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::vector<std::string> backlinks;
    std::vector<std::string> frontmatter;
    std::vector<std::string> attachments;
    std::vector<std::string> project_refs;
    std::vector<std::string> agent_refs;
    std::string source;
    std::string updated_at;

    friend bool operator==(const MemoryNote&, const MemoryNote&) = default;
};

struct MemoryAgentLink {
    std::string agent_id;
    bool enabled = true;
    std::string access_mode;
    std::vector<std::string> scopes;
    std::string updated_at;

    friend bool operator==(const MemoryAgentLink&, const MemoryAgentLink&) = default;
};

// The fourteen / five members in declaration order (camelCase).
void to_json(json::Ordered& out, const MemoryNote& note);
void to_json(json::Ordered& out, const MemoryAgentLink& link);
// The forms to_json writes, as the state document carries them; a missing or
// mistyped member throws nlohmann's exception.
void from_json(const json::Ordered& in, MemoryNote& out);
void from_json(const json::Ordered& in, MemoryAgentLink& out);

// The most recently updated 200 notes (ties by title), as the state shows them.
inline constexpr int STATE_NOTE_LIMIT = 200;
[[nodiscard]] Result<std::vector<MemoryNote>> load_memory_notes(storage::Connection& db);
// Every row, in the same order.
[[nodiscard]] Result<std::vector<MemoryNote>> load_all_memory_notes(storage::Connection& db);
// Inserts the row, or replaces every other column of the row with its id.
[[nodiscard]] Result<void> upsert_memory_note(storage::Connection& db, const MemoryNote& note);

// Every link, most recently changed first. A scope list that is not a JSON
// array of texts loads as empty.
[[nodiscard]] Result<std::vector<MemoryAgentLink>> load_memory_links(storage::Connection& db);
[[nodiscard]] Result<void> upsert_memory_link(storage::Connection& db, const MemoryAgentLink& link);

// The state document's `memoryNotes` and `memoryLinks` sections.
[[nodiscard]] Result<json::Ordered> memory_notes_section(storage::Connection& db);
[[nodiscard]] Result<json::Ordered> memory_links_section(storage::Connection& db);

// A list as its column text: a compact JSON array of strings.
[[nodiscard]] Result<std::string> text_list_column(const std::vector<std::string>& items);
// A column's list; anything but a JSON array of strings gives the empty list.
std::vector<std::string> text_list_from_column(std::string_view text);

}  // namespace talix::memory
