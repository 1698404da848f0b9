// Fuzz target: the argument reader of the memory.read tool
// (ruvek/tools/memory_provider.h), which turns a model's JSON arguments into
// a governed memory query. Every accepted request is for the agent "ruvek"
// in scope "agent", with a query that is trimmed, 1 to 600 characters, free
// of the wildcards "*", "%" and "?", and a result bound of 1 to 8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "ruvek/tools/memory_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using talix::fuzz::check;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto arguments = talix::json::parse_strict(text);
    if (!arguments) return 0;
    const auto request = talix::ruvek::tools::memory_request_from_tool_arguments(*arguments);
    if (!request) return 0;
    check(request->scope == "agent" && request->agent_id == "ruvek", "a request left the agent's principal");
    check(!request->query.empty(), "an empty query was accepted");
    check(talix::unicode::trim_whitespace(request->query) == request->query, "an accepted query is not trimmed");
    check(talix::unicode::scalar_count(request->query) <= 600, "an accepted query is longer than 600 characters");
    check(request->query.find_first_of("*%?") == std::string_view::npos, "an accepted query holds a wildcard");
    check(request->max_results >= 1 && request->max_results <= 8, "the result bound left its range");
    // The interface's input follows the same rules.
    const auto again = talix::ruvek::tools::canonical_request_from_input(
        {.query = request->query, .max_results = request->max_results});
    check(again && *again == *request, "an accepted query is refused or changed when read again");
    return 0;
}
