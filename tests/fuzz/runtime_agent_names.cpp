// Fuzz target: the display name and folder name rules of phone-run agents
// (runtime_agents/names.h). Whatever the text, its folder is one path
// component directly under the agents root, never "." or "..", valid UTF-8 of
// 1 to 64 scalar values without "/" or NUL; an accepted display name is
// trimmed, at most 64 scalar values, free of C0 and C1 controls, and accepted
// again unchanged; a derived agent id is a valid one.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "runtime_agents/names.h"

namespace {

namespace store = talix::runtime_agents::store;
namespace unicode = talix::unicode;
using talix::fuzz::check;

void check_folder(std::string_view text) {
    const std::string folder = store::folder_name(text);
    check(!folder.empty() && folder != "." && folder != "..", "folder is a real name");
    check(folder.find('/') == std::string::npos && folder.find('\0') == std::string::npos, "one component");
    check(unicode::is_valid_utf8(folder), "folder is UTF-8");
    check(unicode::scalar_count(folder) <= store::FOLDER_NAME_MAX_CHARACTERS, "folder within 64");
    check(folder.front() != '.' && folder.front() != ' ', "no leading dot or space");
    check(unicode::trim_whitespace(folder) == folder, "folder trimmed");
    const std::filesystem::path root = "/home/u/TALIX OS/Agents";
    check((root / folder).parent_path() == root, "directly under the root");
    check((root / folder).lexically_normal() == root / folder, "nothing to normalise away");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_folder(text);
    for (std::string_view runtime : {"codex", "claude", "grok"}) {
        auto name = store::validate_display_name(text, runtime);
        if (!name) {
            check(name.error().status == 400 && name.error().code == "invalid_request", "refusal is 400");
            continue;
        }
        check(!name->empty() && unicode::is_valid_utf8(*name), "name is UTF-8 and not empty");
        check(unicode::scalar_count(*name) <= store::DISPLAY_NAME_MAX_CHARACTERS, "name within 64");
        check(unicode::trim_whitespace(*name) == *name, "name trimmed");
        bool control = false;
        unicode::for_each_scalar(*name, [&](char32_t c, std::size_t, std::size_t) {
            if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) control = true;
        });
        check(!control, "no control character");
        auto again = store::validate_display_name(std::string_view(*name), runtime);
        check(again && *again == *name, "accepted again unchanged");
        check_folder(*name);
        check(store::valid_agent_id(store::derive_agent_id("account.42", runtime, text)), "derived id is valid");
    }
    return 0;
}
