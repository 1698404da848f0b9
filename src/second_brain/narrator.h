// The narrative of a scored audit: a fixed question to the provider and the
// answer cleaned into one short paragraph of plain sentences. The narrative
// never changes a score. Pure apart from the one ask; the caller's thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace talix::second_brain {
class AskProvider;
}
namespace talix::second_brain::audit {
struct AuditResult;
}

namespace talix::second_brain::narrator {

inline constexpr std::size_t MAX_NARRATIVE_CHARS = 900;

[[nodiscard]] std::string_view narrative_system_text();
[[nodiscard]] std::string narrative_prompt(const audit::AuditResult& result);
// Fences and headings dropped, white space collapsed, at most 900
// characters (then "…").
[[nodiscard]] std::string clean_answer(std::string_view answer);
[[nodiscard]] Result<std::string> narrate(AskProvider& provider, const audit::AuditResult& result);

}  // namespace talix::second_brain::narrator
