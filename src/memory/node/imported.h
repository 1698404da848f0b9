// Profile facts that reach the ledger from elsewhere than capture (the
// paired phone, the identity documents, activity edits): recognizing them by
// record id, checking and completing their data before the write, and
// tidying onboarding answers into bounded safe text. The graph companions
// written after the ledger write are a memory store operation. Pure
// functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "memory/types/record.h"

namespace talix::memory::node {

// The fact text of an imported fact is stored at most this long.
inline constexpr std::size_t IMPORTED_FACT_VALUE_LIMIT = 240;

// None when the record id is not "profile_fact:<key>"; the key when the key
// is in canonical form (non-empty and unchanged by safe_memory_key); an
// error for any other key.
[[nodiscard]] Result<std::optional<std::string>> stable_profile_fact_key(const types::MemoryRecord& record);

// A record that is no profile fact comes back unchanged; a profile fact
// comes back with its data checked and completed ("type", "key", the stored
// value and the defaulted members), or the error that refuses it.
[[nodiscard]] Result<types::MemoryRecord> normalize_imported_profile_fact(types::MemoryRecord record);

// An onboarding answer as safe multi-line text: redacted, indentation and
// blank-line runs tidied, and at most `max_chars` characters, cut at a
// paragraph, sentence or word boundary with the ellipsis. `cut` says
// whether it was shortened.
struct OnboardingText {
    std::string text;
    bool cut = false;
    friend bool operator==(const OnboardingText&, const OnboardingText&) = default;
};
[[nodiscard]] OnboardingText safe_onboarding_fact_text_with_truncation(std::string_view text, std::size_t max_chars);

}  // namespace talix::memory::node
