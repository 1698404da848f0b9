// Fuzz target: the AGENTS.md refresh (workspace/default_workspace.h). For
// any old text: a refused text has incomplete markers; an accepted one keeps
// every byte before the first start marker and after its end marker, holds
// the managed block where that pair was (or after the old text when there
// was none), and a second refresh changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "workspace/default_workspace.h"

namespace {

namespace ws = talix::workspace;
using talix::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view old_text(reinterpret_cast<const char*>(data), size);
    const auto refreshed = ws::refreshed_agents_text(old_text);
    const std::size_t start = old_text.find(ws::AGENTS_BLOCK_START);
    const std::size_t end =
        start == std::string_view::npos ? std::string_view::npos
                                        : old_text.find(ws::AGENTS_BLOCK_END, start + ws::AGENTS_BLOCK_START.size());
    const bool any_end = old_text.find(ws::AGENTS_BLOCK_END) != std::string_view::npos;
    const bool complete = start != std::string_view::npos ? end != std::string_view::npos : !any_end;
    if (!complete) {
        check(!refreshed && refreshed.error() == ws::MARKERS_INCOMPLETE, "incomplete markers were not refused");
        return 0;
    }
    check(refreshed.has_value(), "complete markers were refused");
    const std::string& text = *refreshed;
    if (start != std::string_view::npos) {
        const std::string_view before = old_text.substr(0, start);
        const std::string_view after = old_text.substr(end + ws::AGENTS_BLOCK_END.size());
        check(text.size() == before.size() + ws::AGENTS_MANAGED_BLOCK.size() + after.size(), "the length is off");
        check(std::string_view(text).substr(0, before.size()) == before, "bytes before the start marker changed");
        check(std::string_view(text).substr(before.size(), ws::AGENTS_MANAGED_BLOCK.size()) == ws::AGENTS_MANAGED_BLOCK,
              "the block is not where the first pair was");
        check(std::string_view(text).substr(text.size() - after.size()) == after,
              "bytes after the end marker changed");
    } else {
        check(std::string_view(text).starts_with(old_text), "the old text is not kept in front");
        check(std::string_view(text).ends_with(std::string(ws::AGENTS_MANAGED_BLOCK) + "\n"),
              "the block was not appended");
    }
    const auto again = ws::refreshed_agents_text(text);
    check(again && *again == text, "a second refresh changed the text");
    return 0;
}
