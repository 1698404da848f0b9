// Fuzzes the reading of an onboarding note of the memory vault (a file the
// user, or another machine, wrote): its "## " sections as promoted facts,
// the heading slugs and the answer text rule. Properties: every candidate id
// makes a key the profile-fact key rule accepts unchanged, ids are unique,
// bodies are non-empty and trimmed and hashed as stored; the safe text is
// within its limit and, when not cut, trimmed.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "crypto/sha256.h"
#include "fuzz_support.h"
#include "memory/identity/fact_graph.h"
#include "memory/identity/onboarding.h"
#include "memory/identity/profile_facts.h"

namespace {

using namespace talix;
using namespace talix::memory::documents;

void check_sections(std::string_view text, std::string_view file_key) {
    std::set<std::string> ids;
    for (const PromotionCandidate& candidate : promotion_candidates(text, file_key)) {
        fuzz::check(ids.insert(candidate.memory_id).second, "candidate ids are unique");
        fuzz::check(candidate.memory_id.starts_with("profile_fact:onboarding_"), "ids carry the onboarding prefix");
        const std::string key = candidate.memory_id.substr(13);
        const auto safe = safe_profile_fact_key(key);
        fuzz::check(safe.has_value() && *safe == key, "every id makes a key the rule accepts as it is");
        fuzz::check(!candidate.body.empty(), "bodies are not empty");
        fuzz::check(unicode::trim_whitespace(candidate.body).size() == candidate.body.size(), "bodies are trimmed");
        fuzz::check(candidate.hash == crypto::sha256_hex(candidate.body), "the hash is of the body");
    }
}

void check_text(std::string_view text, std::size_t limit) {
    const OnboardingText safe = onboarding_fact_text(text, limit);
    fuzz::check(unicode::scalar_count(safe.text) <= limit, "the safe text is within its limit");
    if (!safe.cut) fuzz::check(unicode::trim_whitespace(safe.text).size() == safe.text.size(), "an uncut text is trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_sections(text, "about_me");
    check_sections(text, "about_business");
    const std::string slug = heading_slug(text);
    fuzz::check(!slug.empty() && slug.front() != '_' && slug.back() != '_', "a slug is never empty nor edged by _");
    check_text(text, 1200);
    check_text(text, 7);
    return 0;
}
