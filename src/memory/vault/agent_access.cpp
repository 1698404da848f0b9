#include "memory/vault/agent_access.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "dispatcher/record_codec.h"
#include "workspace/app_state.h"

namespace talix::memory::vault {

namespace {

bool lower_contains(std::string_view haystack, std::string_view lower_needle) {
    return unicode::to_lower_full(haystack).find(lower_needle) != std::string::npos;
}

bool any_lower_contains(const std::vector<std::string>& items, std::string_view lower_needle) {
    return std::ranges::any_of(items, [&](const std::string& item) { return lower_contains(item, lower_needle); });
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.append(separator);
        out.append(items[i]);
    }
    return out;
}

void add_terms(std::vector<std::string>& terms, std::string_view text) {
    const auto term_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && !term_char(text[pos])) ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && term_char(text[pos])) ++pos;
        if (pos - start < 2) continue;
        std::string term = unicode::ascii_lower(text.substr(start, pos - start));
        if (std::ranges::find(terms, term) == terms.end()) terms.push_back(std::move(term));
    }
}

// The note's score for the terms and, separately, the terms that a reader
// would recognise in it (title, tags, links, path).
struct Score {
    int score = 0;
    std::vector<std::string> matched;
};

Score score_note(const MemoryNote& note, const std::vector<std::string>& terms) {
    const std::string title = unicode::to_lower_full(note.title);
    const std::string tags = unicode::to_lower_full(joined(note.tags, " "));
    const std::string projects = unicode::to_lower_full(joined(note.project_refs, " "));
    const std::string agents = unicode::to_lower_full(joined(note.agent_refs, " "));
    const std::string links = unicode::to_lower_full(joined(note.links, " "));
    const std::string path = unicode::to_lower_full(note.relative_path);
    Score out;
    for (const std::string& term : terms) {
        const auto has = [&](const std::string& text) { return text.find(term) != std::string::npos; };
        out.score += (has(title) ? 8 : 0) + (has(tags) ? 6 : 0) + (has(projects) ? 5 : 0) + (has(agents) ? 4 : 0) +
                     (has(links) ? 3 : 0) + (has(path) ? 2 : 0);
        if (has(title) || any_lower_contains(note.tags, term) || any_lower_contains(note.links, term) || has(path))
            out.matched.push_back(term);
    }
    return out;
}

}  // namespace

std::string normalize_access_mode(std::string_view mode) {
    static constexpr std::array<std::string_view, 4> MODES = {"scoped", "private", "full_vault", "shared_mesh"};
    const std::string_view t = unicode::trim_whitespace(mode);
    if (std::ranges::find(MODES, t) != MODES.end()) return std::string(t);
    return "shared_mesh";
}

bool memory_note_allowed(const MemoryNote& note, std::string_view mode, const std::vector<std::string>& scopes) {
    if (mode == "private") return false;
    if (mode != "scoped" || scopes.empty()) return true;
    return std::ranges::any_of(scopes, [&](const std::string& scope) {
        const std::string s = unicode::to_lower_full(scope);
        return lower_contains(note.relative_path, s) || lower_contains(note.title, s) ||
               any_lower_contains(note.tags, s) || any_lower_contains(note.project_refs, s) ||
               any_lower_contains(note.agent_refs, s);
    });
}

const dispatcher::RecordTable& record_table(const MemoryContextRequest*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&MemoryContextRequest::query>("query", Presence::required),
        field<&MemoryContextRequest::agent_id>("agentId", Presence::optional),
        field<&MemoryContextRequest::project>("project", Presence::optional),
    };
    static constexpr dispatcher::RecordTable TABLE{"MemoryContextRequest", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, MemoryContextRequest& out) {
    out = dispatcher::read_or_throw<MemoryContextRequest>(value);
}

void to_json(json::Ordered& out, const MemoryContextReference& v) {
    out = json::Ordered::object();
    out["title"] = v.title;
    out["path"] = v.path;
    out["reason"] = v.reason;
    out["tags"] = v.tags;
    out["links"] = v.links;
    out["updatedAt"] = v.updated_at;
}

void to_json(json::Ordered& out, const MemoryContextPackage& v) {
    out = json::Ordered::object();
    out["query"] = v.query;
    out["agentId"] = json::or_null(v.agent_id);
    out["accessMode"] = v.access_mode;
    out["summary"] = v.summary;
    out["references"] = json::Ordered::array();
    for (const MemoryContextReference& reference : v.references) {
        json::Ordered element;
        to_json(element, reference);
        out["references"].push_back(std::move(element));
    }
    out["receipts"] = json::Ordered::array();
    for (const Receipt& r : v.receipts) {
        json::Ordered element;
        workspace::to_json(element, r);
        out["receipts"].push_back(std::move(element));
    }
    out["tags"] = v.tags;
    out["generatedAt"] = v.generated_at;
}

std::vector<std::string> context_query_terms(const MemoryContextRequest& request) {
    std::vector<std::string> terms;
    add_terms(terms, unicode::trim_whitespace(request.query));
    if (request.project) add_terms(terms, *request.project);
    return terms;
}

MemoryContextPackage build_context_package(const MemoryContextRequest& request, const std::vector<MemoryNote>& notes,
                                           const std::vector<MemoryAgentLink>& links,
                                           const std::vector<Receipt>& receipts, std::string generated_at) {
    constexpr std::size_t REFERENCE_LIMIT = 12;
    constexpr std::size_t RECEIPT_LIMIT = 8;
    MemoryContextPackage package;
    package.query = std::string(unicode::trim_whitespace(request.query));
    package.agent_id = request.agent_id;
    package.generated_at = std::move(generated_at);
    const std::vector<std::string> terms = context_query_terms(request);

    package.access_mode = "operator";
    std::vector<std::string> scopes;
    if (request.agent_id) {
        const auto link = std::ranges::find(links, *request.agent_id, &MemoryAgentLink::agent_id);
        if (link != links.end()) {
            package.access_mode = link->access_mode;
            scopes = link->scopes;
        }
    }
    const bool agent_private = request.agent_id && package.access_mode == "private";

    struct Candidate {
        const MemoryNote* note;
        Score score;
    };
    std::vector<Candidate> candidates;
    if (!agent_private) {
        for (const MemoryNote& note : notes) {
            if (!memory_note_allowed(note, package.access_mode, scopes)) continue;
            Score score = terms.empty() ? Score{1, {}} : score_note(note, terms);
            if (score.score > 0) candidates.push_back({&note, std::move(score)});
        }
    }
    std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
        if (a.score.score != b.score.score) return a.score.score > b.score.score;
        return a.note->updated_at > b.note->updated_at;
    });
    if (candidates.size() > REFERENCE_LIMIT) candidates.resize(REFERENCE_LIMIT);

    for (const Candidate& c : candidates) {
        MemoryContextReference reference;
        reference.title = c.note->title;
        reference.path = c.note->path;
        if (terms.empty()) {
            reference.reason = "recent indexed note";
        } else if (!c.score.matched.empty()) {
            const std::size_t named = std::min<std::size_t>(c.score.matched.size(), 4);
            reference.reason = "matched " + joined({c.score.matched.begin(), c.score.matched.begin() +
                                                                                  static_cast<std::ptrdiff_t>(named)},
                                                   ", ");
        } else {
            reference.reason = "related by indexed metadata score " + std::to_string(c.score.score);
        }
        reference.tags = c.note->tags;
        reference.links = c.note->links;
        reference.updated_at = c.note->updated_at;
        for (const std::string& tag : reference.tags)
            if (std::ranges::find(package.tags, tag) == package.tags.end()) package.tags.push_back(tag);
        package.references.push_back(std::move(reference));
    }

    for (const Receipt& receipt : receipts) {
        if (package.receipts.size() >= RECEIPT_LIMIT) break;
        const std::string text =
            unicode::to_lower_full(receipt.action + " " + receipt.target + " " + receipt.result + " " + receipt.proof);
        if (terms.empty() ||
            std::ranges::any_of(terms, [&](const std::string& t) { return text.find(t) != std::string::npos; }))
            package.receipts.push_back(receipt);
    }

    if (agent_private)
        package.summary = "Agent memory access is private. No vault context was included.";
    else if (package.references.empty())
        package.summary = "No indexed vault notes matched this context request yet.";
    else
        package.summary = std::to_string(package.references.size()) + " vault notes and " +
                          std::to_string(package.receipts.size()) + " receipts matched this request.";
    return package;
}

}  // namespace talix::memory::vault
