#include "ruvek/runtime/guards.h"

#include <array>

#include "base/unicode.h"

namespace talix::ruvek::runtime {
namespace {

constexpr std::array<std::string_view, 17> PROMISES = {
    "i'll check",   "i will check",   "i'll look",       "i will look",     "i'll inspect",  "i will inspect",
    "i'll verify",  "i will verify",  "i'll retrieve",   "i will retrieve", "i'll search",   "i will search",
    "let me check", "let me look",    "let me inspect",  "i'll take care",  "i will take care"};

constexpr std::size_t PROSE_CHARS = 2400;


}  // namespace

bool has_unfulfilled_action_promise(std::string_view text) {
    const std::string lower = unicode::ascii_lower(text);
    for (std::string_view phrase : PROMISES)
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

std::string unfulfilled_promise_prompt(std::string_view user_message, std::string_view prose) {
    const std::string_view user = unicode::trim_whitespace(user_message);
    const std::string_view prior = unicode::first_scalars(unicode::trim_whitespace(prose), PROSE_CHARS);
    return "Ruvek native unfulfilled-action continuation\n"
           "Continue the user's current turn with the same pinned provider, model, and credential authority.\n"
           "Tools remain callable through structured tool_calls.\n"
           "The prior prose is not final: it promised an action, but no tool ran.\n"
           "Perform the safe requested action now using the matching listed tool, or return final text that names "
           "the concrete blocker.\n"
           "Do not repeat the promise, describe what you would do, or claim success without a validated receipt.\n\n"
           "Current user message:\n" +
           std::string(user) + "\n\nPrior assistant working prose (not final):\n" + std::string(prior) +
           "\n\nReturn either structured tool_calls that act now or an honest final user-visible blocker.";
}

std::string no_progress_prompt(std::string_view tool_name, std::uint64_t count) {
    return "Ruvek no-progress guard: tool '" + std::string(tool_name) +
           "' has repeated with identical arguments and identical results " + std::to_string(count) +
           " times. Do not issue the same call again. Re-plan with different evidence, different arguments, or "
           "return an honest final answer.";
}

std::string forced_final_prompt(std::string_view notice) {
    return "Ruvek native forced-final phase\n"
           "No tools are callable in this phase. Do not emit tool_calls or claim unreceipted work.\n"
           "Return grounded final user-visible text from the durable receipts already in the conversation.\n"
           "Explicitly tell the user: " +
           std::string(unicode::trim_whitespace(notice)) +
           "\nIf more work is needed, say so plainly without claiming it ran.";
}

std::string forced_final_notice(std::int64_t iteration_limit) {
    return "I reached the configured " + std::to_string(iteration_limit) + "-iteration limit.";
}

std::string forced_final_content(const std::optional<std::string>& content, std::string_view notice) {
    std::string_view trimmed_notice = unicode::trim_whitespace(notice);
    const std::string used_notice =
        trimmed_notice.empty() ? std::string("I stopped at Ruvek's bounded tool limit for this turn.")
                               : std::string(trimmed_notice);
    const std::string_view text = content ? unicode::trim_whitespace(*content) : std::string_view();
    if (text.empty())
        return used_notice + " I did not run the remaining tool work, and I am not claiming it completed.";
    if (text.find(used_notice) != std::string_view::npos) return std::string(text);
    return std::string(text) + "\n\n" + used_notice;
}

void NoProgressMap::seed(const std::string& key, const std::string& result) {
    auto [at, inserted] = m_entries.try_emplace(key, NoProgressEntry{result, 1});
    if (!inserted && at->second.result == result) ++at->second.count;
}

std::uint64_t NoProgressMap::observe(const std::string& key, const std::string& result) {
    auto [at, inserted] = m_entries.try_emplace(key, NoProgressEntry{result, 1});
    if (inserted) return 1;
    if (at->second.result != result) {
        at->second = {result, 1};
    } else {
        ++at->second.count;
    }
    return at->second.count;
}

}  // namespace talix::ruvek::runtime
