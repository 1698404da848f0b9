// Fuzz target: an agent's skill proposal (the request body as JSON text) and
// the SKILL.md front matter inside it. Properties: the front-matter reader
// refuses only with one of its two texts; a normalised proposal takes the
// node key's label as author and "agent" as source kind and keeps no claimed
// origin; in the simple form it lists one manifest entry per file with the
// file's own digest, a content digest that matches and an id that is a
// catalog identifier; refusals name the catalog request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "skills_catalog/content.h"
#include "skills_catalog/proposal.h"

namespace {

using talix::fuzz::check;
namespace catalog = talix::skills_catalog;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto front = catalog::read_front_matter(text);
    if (!front) {
        check(front.error() == "invalid_catalog_request: unsupported YAML front matter" ||
                  front.error() == "invalid_catalog_request: unterminated YAML front matter",
              "front matter refused with another text");
    }
    auto request = talix::json::parse_strict(text);
    if (!request) return 0;
    auto submission = catalog::normalize_agent_proposal(*request, "agent-1", "Key label");
    if (!submission) {
        check(submission.error().starts_with("invalid_catalog_request: "), "refusal without its reason");
        return 0;
    }
    const auto& m = submission->manifest;
    check(m.author == "Key label" && m.source_kind == "agent", "agent claims were taken over");
    check(!m.source_url && !m.pinned_commit, "a claimed origin was kept");
    // The canonical form keeps the agent's own file list as it came (the
    // submission checks judge it); the simple form builds it.
    if (m.review_evidence.contains("claimedOrigin")) return 0;
    check(m.files.size() == submission->files.size(), "manifest and files differ in length");
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        check(m.files[i].path == submission->files[i].path, "a manifest path differs from its file");
        check(m.files[i].sha256 == catalog::sha(submission->files[i].content), "a file digest is wrong");
    }
    check(catalog::ident(m.id), "a derived id is not a catalog identifier");
    check(m.content_digest == *catalog::files_digest(m.files), "content digest does not match");
    return 0;
}
