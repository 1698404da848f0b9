#include "memory/identity/fact_graph.h"

#include "memory/node/imported.h"
#include "memory/node/text_safety.h"

namespace talix::memory::documents {

Result<std::optional<std::string>> stable_profile_fact_key(std::string_view memory_id) {
    if (memory_id.size() < PROFILE_FACT_ID_PREFIX.size() || !memory_id.starts_with(PROFILE_FACT_ID_PREFIX))
        return std::optional<std::string>();
    const std::string_view rest = memory_id.substr(PROFILE_FACT_ID_PREFIX.size());
    std::string key = node::safe_memory_key(rest);
    if (key.empty() || key != rest) return fail(std::string(NON_CANONICAL_FACT_KEY));
    return std::optional<std::string>(std::move(key));
}

Result<void> file_profile_fact_in_graph(ledger::MemoryStore& store, const types::MemoryRecord& record) {
    return store.materialize_imported_profile_fact(record);
}

OnboardingText onboarding_fact_text(std::string_view text, std::size_t max_chars) {
    auto safe = node::safe_onboarding_fact_text_with_truncation(text, max_chars);
    return {std::move(safe.text), safe.cut};
}

}  // namespace talix::memory::documents
