// search_knowledge: the account's knowledge as its default settings give
// it ("My notes" when on, its folders), searched for a query, the passages
// best first. Runs in the knowledge lane; the account's settings are read
// and the notes searched inside one account fence, so an account change
// cannot come between them. Any thread that does not hold the transition
// lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/command.h"

namespace talix::ruvek::integration {
class RuvekCommandState;
}

namespace talix::knowledge::commands {

inline constexpr std::uint64_t SEARCH_DEFAULT_LIMIT = 8;
inline constexpr std::uint64_t SEARCH_MAX_LIMIT = 25;
inline constexpr std::size_t SEARCH_QUERY_MAX_CHARS = 1000;
inline constexpr std::string_view SEARCH_QUERY_EMPTY = "Type what to look for in your knowledge.";
inline constexpr std::string_view SEARCH_QUERY_TOO_LONG =
    "A knowledge search can be at most 1,000 characters; shorten it.";
inline constexpr std::string_view SEARCH_LIMIT_INVALID = "A knowledge search shows between 1 and 25 passages.";

struct SearchKnowledgeInput {
    std::string query;
    std::optional<std::int64_t> limit;
};

const dispatcher::RecordTable& record_table(const SearchKnowledgeInput*);
void from_json(const json::Value& value, SearchKnowledgeInput& out);

// {"passages": [{kind, sourceId, title, openTarget, page, heading, text,
// score}], "leftOut": [sentence]}: a sentence for each source that could not
// be searched (what, and one thing to do), the others' passages still
// answered.
[[nodiscard]] Result<json::Ordered> search_knowledge(ruvek::integration::RuvekCommandState& state,
                                                     SearchKnowledgeInput input);

dispatcher::CommandTable command_table();

}  // namespace talix::knowledge::commands
