// Fuzz target: the root scanner of Codex's config.toml and the edit built on
// it. The scanner never reads past the end and its spans are ordered and in
// bounds; on text the TOML parser accepts, an edit of the permission keys
// must parse back to the same document but for those keys (edit_codex checks
// that itself and fails otherwise, which is the finding).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "runtime_permissions/codex_config.h"
#include "runtime_permissions/toml_root.h"

using talix::fuzz::check;
namespace rp = talix::runtime_permissions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto root = rp::scan_toml_root(text)) {
        std::size_t previous = 0;
        for (const auto& e : root->entries) {
            check(e.line_begin >= previous && e.key_begin <= e.key_end && e.key_end <= e.value_begin &&
                      e.value_begin < e.value_end && e.value_end <= e.comment_begin &&
                      e.comment_begin <= e.comment_end && e.comment_end <= e.line_end && e.line_end <= size,
                  "scanner spans out of order");
            previous = e.line_end;
        }
        check(root->root_end >= previous && root->root_end <= size, "root end out of bounds");
    }
    auto parsed = rp::parse_codex(text);
    if (!parsed) return 0;
    rp::CodexChange change{"never", parsed->has_default_permissions ? std::nullopt : std::optional<std::string>("read-only"),
                           "user"};
    auto edited = rp::edit_codex(*parsed, change);
    check(edited.has_value(), "an accepted config.toml could not be edited in place");
    auto reread = rp::parse_codex(*edited);
    check(reread.has_value(), "the edited config.toml does not read back");
    check(reread->view["approvalPolicy"] == "never", "the edited policy does not read back");
    return 0;
}
