// The guards of a run: the fixed guidance prompts that steer the provider
// model away from loops and empty promises, the notice of the forced final
// answer, and the no-progress bookkeeping of one execution. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace talix::ruvek::runtime {

// True when the prose promises an action ("i'll check", "let me look", ...);
// ASCII letters are compared without case, only the ASCII apostrophe counts.
bool has_unfulfilled_action_promise(std::string_view text);

std::string unfulfilled_promise_prompt(std::string_view user_message, std::string_view prose);
std::string no_progress_prompt(std::string_view tool_name, std::uint64_t count);
std::string forced_final_prompt(std::string_view notice);
// "I reached the configured <limit>-iteration limit."
std::string forced_final_notice(std::int64_t iteration_limit);
// The forced final answer's text for a response's content and the notice.
std::string forced_final_content(const std::optional<std::string>& content, std::string_view notice);

// The last result text of an effect key and how often it repeated.
struct NoProgressEntry {
    std::string result;
    std::uint64_t count = 0;
};

class NoProgressMap {
public:
    // A stored completed call at the start of an execution: a new key starts
    // at 1, a known key with the same text counts up, a different text is
    // left alone.
    void seed(const std::string& key, const std::string& result);
    // An executed exchange: a new key or a changed text restarts at 1, the
    // same text counts up. Returns the count.
    std::uint64_t observe(const std::string& key, const std::string& result);

private:
    std::map<std::string, NoProgressEntry> m_entries;
};

}  // namespace talix::ruvek::runtime
