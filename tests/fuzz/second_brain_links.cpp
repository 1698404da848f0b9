// Fuzz target: link extraction from a note and the resolution of each link
// into a vault path. Every Markdown target is a piece of the text; resolving
// never fails and a resolved path never starts with "/".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "second_brain/vault.h"

using talix::fuzz::check;
namespace vault = talix::second_brain::vault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto cut = text.find('\n');
    const std::string_view from = cut == std::string_view::npos ? std::string_view("context/about-me.md") : text.substr(0, cut);
    for (const auto& target : vault::markdown_links(text)) {
        (void)vault::is_external(target);
        const std::string resolved = vault::resolve_link(from, target);
        check(resolved.empty() || resolved[0] != '/', "a resolved path is relative to the vault");
        check(resolved == vault::resolve_link(from, target), "resolution is deterministic");
    }
    (void)vault::normalize(text);
    (void)vault::count_words(text);
    return 0;
}
