#include "memory/node/shown_line.h"

#include <map>
#include <optional>

#include "base/unicode.h"
#include "memory/node/candidates.h"
#include "memory/node/capture.h"
#include "memory/node/text_safety.h"

namespace talix::memory::node {
namespace {

// The stored form of a fact, as the candidate write would store it.
constexpr std::size_t LINE_FACT_VALUE_LIMIT = 240;

// Key to the values the shown messages state, lower-cased (ASCII) as the
// capture's duplicate test compares them.
using Stated = std::map<std::string, std::set<std::string>>;

Stated stated_by(const std::vector<ShownUserMessage>& messages) {
    Stated out;
    for (const ShownUserMessage& m : messages) {
        if (looks_like_agent_runtime_prompt(m.text)) continue;
        const auto candidate = detect_candidate(m.text);
        if (!candidate) continue;
        const std::string key = safe_memory_key(candidate->key);
        const std::string value = stored_memory_text(candidate->value, LINE_FACT_VALUE_LIMIT);
        if (!key.empty() && !value.empty()) out[key].insert(unicode::ascii_lower(value));
    }
    return out;
}

}  // namespace

Result<std::vector<LineChange>> line_changes(
    const std::vector<LineFact>& facts, const std::set<std::string>& shown_ids,
    const std::function<Result<std::vector<ShownUserMessage>>()>& shown_texts) {
    std::optional<Stated> stated;
    std::vector<LineChange> out;
    for (const LineFact& fact : facts) {
        if (!fact.active && !fact.retired_by_line) continue;
        bool shown = shown_ids.contains(fact.source_message_id);
        if (!shown) {
            if (!stated) stated = stated_by(TRY(shown_texts()));
            const auto found = stated->find(fact.key);
            shown = found != stated->end() && found->second.contains(unicode::ascii_lower(fact.value));
        }
        if (fact.active == shown) continue;
        out.push_back({.memory_id = fact.memory_id,
                       .conversation_id = fact.conversation_id,
                       .expected_revision = fact.revision,
                       .retire = fact.active});
    }
    return out;
}

}  // namespace talix::memory::node
