// Fuzzes what the memory views read from outside: the activity change the
// interface sends, and a project journal (written by agents) blanked for one
// entry. An accepted change writes back to a text that reads as the same
// change; a blanked journal keeps everything before the entry's anchor line
// byte for byte, holds the replacement, and blanking it again changes
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "memory/commands/activity.h"
#include "workspace/journal.h"

namespace {

using namespace talix;

void activity_change(std::string_view text) {
    using memory::commands::MemoryActivityMutation;
    auto read = dispatcher::read_text<MemoryActivityMutation>(text);
    if (!read) {
        fuzz::check(read.error().size() < 600, "a refusal stays short");
        return;
    }
    auto written = dispatcher::write_text(*read);
    fuzz::check(written.has_value(), "an accepted change writes");
    auto again = dispatcher::read_text<MemoryActivityMutation>(*written);
    fuzz::check(again.has_value() && *again == *read, "the written change reads as the same change");
    fuzz::check(dispatcher::write_text(*again).value() == *written, "the rewrite is byte-identical");
}

// Input: "<key>\n<journal text>".
void journal(std::string_view input) {
    const std::size_t split = input.find('\n');
    if (split == std::string_view::npos) return;
    const std::string_view key = input.substr(0, split);
    const std::string_view text = input.substr(split + 1);
    constexpr std::string_view REPLACEMENT = "[held on the desktop as sensitive: marked sensitive by an agent]";
    const auto blanked = workspace::blanked_journal_text(text, key, REPLACEMENT);
    const std::string anchor = "<!-- talix:" + std::string(key) + " -->";
    const std::size_t at = text.find(anchor);
    if (!blanked) {
        fuzz::check(at == std::string_view::npos || text.find('\n', at + anchor.size()) == std::string_view::npos,
                    "an anchored entry is blanked");
        return;
    }
    const std::size_t kept = text.find('\n', at + anchor.size()) + 1;
    fuzz::check(blanked->compare(0, kept, text.substr(0, kept)) == 0, "everything up to the anchor line stays");
    fuzz::check(blanked->compare(kept, REPLACEMENT.size() + 2, "\n" + std::string(REPLACEMENT) + "\n") == 0,
                "the entry holds the replacement");
    const auto twice = workspace::blanked_journal_text(*blanked, key, REPLACEMENT);
    fuzz::check(twice.has_value() && *twice == *blanked, "blanking again changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    activity_change(text);
    journal(text);
    return 0;
}
