// Fuzz target: the reader of Claude Code's settings.json and its permission
// view. Whatever it accepts must have the view's seven keys; applying a
// change and encoding the document must give text that reads back as the
// same document with the same view.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "runtime_permissions/claude_settings.h"

using talix::fuzz::check;
namespace rp = talix::runtime_permissions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto root = rp::parse_claude(text);
    if (!root) {
        check(root.error().starts_with("Claude Code "), "a refusal without its sentence");
        return 0;
    }
    check(rp::claude_settings(*root).size() == 7, "the view does not have seven keys");
    rp::ClaudeCodeChange change;
    change.default_mode = "plan";
    change.deny = std::vector<std::string>{"Bash(rm:*)", std::string(text.substr(0, 8))};
    talix::json::Value edited = *root;
    rp::apply_claude_change(edited, change);
    auto encoded = rp::encode_claude(edited, text);
    if (!encoded) return 0;  // a prefix cut inside a character is not UTF-8
    check(encoded->ends_with("\n"), "the encoded file does not end its last line");
    auto reread = rp::parse_claude(*encoded);
    check(reread.has_value(), "the encoded settings do not read back");
    check(rp::claude_settings(*reread) == rp::claude_settings(edited), "the view changed through the encoding");
    return 0;
}
