// Which vault notes an agent may see (its access mode and scopes) and the
// memory context package: the indexed notes and receipts that bear on one
// request, ranked, with a reason for each note and a summary sentence. Pure
// functions over the state document's lists; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "common/receipt.h"
#include "memory/notes.h"

namespace talix::memory::vault {

// Trimmed; "scoped", "private", "full_vault" and "shared_mesh" kept, anything
// else "shared_mesh".
[[nodiscard]] std::string normalize_access_mode(std::string_view mode);

[[nodiscard]] bool memory_note_allowed(const MemoryNote& note, std::string_view mode,
                                       const std::vector<std::string>& scopes);

struct MemoryContextRequest {
    std::string query;
    std::optional<std::string> agent_id;
    std::optional<std::string> project;
};

struct MemoryContextReference {
    std::string title;
    std::string path;
    std::string reason;
    std::vector<std::string> tags;
    std::vector<std::string> links;
    std::string updated_at;
};

struct MemoryContextPackage {
    std::string query;
    std::optional<std::string> agent_id;
    std::string access_mode;
    std::string summary;
    std::vector<MemoryContextReference> references;
    std::vector<Receipt> receipts;
    std::vector<std::string> tags;
    std::string generated_at;
};

void from_json(const json::Value& value, MemoryContextRequest& out);
void to_json(json::Ordered& out, const MemoryContextReference& reference);
void to_json(json::Ordered& out, const MemoryContextPackage& package);

// The query's (then the project's) pieces of two or more ASCII letters,
// digits, "-" or "_", lower-cased, each once, in order of first appearance.
[[nodiscard]] std::vector<std::string> context_query_terms(const MemoryContextRequest& request);

// The package for `request` from the state's notes (most recent first), links
// and receipts (newest first), stamped `generated_at`.
[[nodiscard]] MemoryContextPackage build_context_package(const MemoryContextRequest& request,
                                                         const std::vector<MemoryNote>& notes,
                                                         const std::vector<MemoryAgentLink>& links,
                                                         const std::vector<Receipt>& receipts,
                                                         std::string generated_at);

}  // namespace talix::memory::vault
