// Fuzz target: what the GitHub quarantine import reads from outside, the
// repository address an agent sends and the API's commit, tree and blob
// replies. The first byte picks the reader, the rest is the input.
// Properties: an accepted address yields identifiers that pass the catalog's
// identifier rule and a folder that passes the path rule; an accepted commit
// id is 40 hex digits; an accepted tree lists at most 64 files, sorted, with
// safe paths and a SKILL.md; an accepted blob is UTF-8 within 256 KiB.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "skills_catalog/content.h"
#include "skills_catalog/github/github.h"

namespace {

using talix::fuzz::check;
namespace catalog = talix::skills_catalog;
namespace gh = talix::skills_catalog::github;

void github_address(std::string_view text) {
    auto parsed = gh::parse_address(text, "github.com");
    if (!parsed) {
        check(parsed.error().starts_with("invalid_github_url") || parsed.error().starts_with("invalid_skill_path"),
              "an address refusal names the address");
        return;
    }
    check(catalog::ident(parsed->owner) && catalog::ident(parsed->repository) && catalog::ident(parsed->reference) &&
              catalog::ident(parsed->skill_id),
          "accepted identifiers pass the identifier rule");
    check(!parsed->repository.ends_with(".git"), "the .git ending is removed");
    check(parsed->folder.empty() || catalog::safe_path(parsed->folder).has_value(), "an accepted folder is safe");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 4 == 0) {
        github_address(text);
        return 0;
    }
    auto value = talix::json::parse_strict(text);
    if (!value) return 0;
    switch (data[0] % 4) {
        case 1: {
            auto sha = gh::commit_sha(*value);
            if (sha) check(sha->size() == 40, "a commit id has 40 digits");
            break;
        }
        case 2: {
            auto files = gh::tree_files(*value, data[0] & 0x80 ? "skill" : "");
            if (!files) break;
            check(files->size() <= gh::MAX_FILES, "at most 64 files");
            check(std::is_sorted(files->begin(), files->end(),
                                 [](const auto& a, const auto& b) { return a.path < b.path; }),
                  "files come sorted by path");
            for (const auto& f : *files) check(catalog::safe_path(f.path).has_value(), "every path is safe");
            check(std::any_of(files->begin(), files->end(), [](const auto& f) { return f.path == "SKILL.md"; }),
                  "SKILL.md is listed");
            break;
        }
        default: {
            std::size_t total = 0;
            auto blob = gh::blob_text(*value, total);
            if (!blob) break;
            check(blob->size() <= static_cast<std::size_t>(gh::MAX_FILE_BYTES), "a file stays within 256 KiB");
            check(talix::unicode::is_valid_utf8(*blob), "a file is UTF-8");
            check(total == blob->size(), "the total counts the file");
        }
    }
    return 0;
}
