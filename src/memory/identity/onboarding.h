// Onboarding facts: the interview's answers saved as profile facts, and the
// promotion of the "## " sections of the vault's onboarding notes into
// governed facts at start-up (once per version of a section's text, the
// sections a newer version dropped retired). Saved answers for a note's
// sections retire its promoted facts and stop its promotion while they
// stand. Each step reaches the ledger through its own memory state call;
// no lock is held across steps. Any thread; the promotion may read the
// vault over ssh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/commands/state.h"
#include "memory/identity/user_document.h"

namespace talix::memory::documents {

inline constexpr std::size_t MAX_ONBOARDING_VALUE_CHARS = 1200;
inline constexpr std::string_view VAULT_BOOTSTRAP_SOURCE = "onboarding interview (vault bootstrap)";

// One interview answer: its raw key, the answer and where it came from.
struct OnboardingProfileFactInput {
    std::string key;
    std::string value;
    std::string source;
    friend bool operator==(const OnboardingProfileFactInput&, const OnboardingProfileFactInput&) = default;
};
// key, value, source: all required, nothing else; or an array of the three.
const dispatcher::RecordTable& record_table(const OnboardingProfileFactInput*);

struct SaveOnboardingProfileFactsResult {
    UserDocument document;
    std::vector<std::string> truncated_keys;  // as sent, in input order
    friend bool operator==(const SaveOnboardingProfileFactsResult&, const SaveOnboardingProfileFactsResult&) = default;
};
const dispatcher::RecordTable& record_table(const SaveOnboardingProfileFactsResult*);

struct OnboardingUpsert {
    bool written = false;
    bool truncated = false;
};

// Writes one onboarding fact over whatever revision its id has (tombstoned
// or not), its data telling the source and, for promoted sections, the
// section's and the note's hashes; an answer empty once made safe writes
// nothing.
[[nodiscard]] Result<OnboardingUpsert> upsert_onboarding_profile_fact_with_source_hash(
    commands::MemoryCommandState& state, std::string_view raw_key, std::string_view value, std::string_view source,
    const std::optional<std::string>& source_hash, const std::optional<std::string>& note_hash);

// Saves the answers in order (the first failure ends it, earlier answers
// stay), then retires the promoted facts of each note one of whose sections
// was answered ("onboarding_<section name>"); answers the user document.
[[nodiscard]] Result<SaveOnboardingProfileFactsResult> save_onboarding_profile_facts(
    commands::MemoryCommandState& state, const std::vector<OnboardingProfileFactInput>& facts);

// The slug of a section heading: ASCII letters lower-cased and digits, runs
// of anything else one "_", none at the ends; the first 8 hex digits of the
// heading's SHA-256 when nothing is left.
[[nodiscard]] std::string heading_slug(std::string_view heading);

// The slug as a promoted fact's key uses it for the note `file_key`: a slug
// that would make the key longer than node memory's 64-byte fact keys is
// cut and ends with "_" and the first 8 hex digits of the heading's SHA-256.
[[nodiscard]] std::string promoted_section_slug(std::string_view heading, std::string_view file_key);

// One "## " section of a note that becomes a fact.
struct PromotionCandidate {
    std::string memory_id;
    std::string hash;  // SHA-256 of the body, lower-case hex
    std::string body;
    friend bool operator==(const PromotionCandidate&, const PromotionCandidate&) = default;
};
// The sections of a note's text from its first "## " heading on, those with
// a body, one per id (a later section of the same slug replaces the body and
// keeps the place).
[[nodiscard]] std::vector<PromotionCandidate> promotion_candidates(std::string_view text, std::string_view file_key);

// Promotes the onboarding notes of the workspace's vault into the signed-in
// account's facts; true when anything was written. The first failure ends
// it (what was written stays; later notes wait for the next run).
[[nodiscard]] Result<bool> promote_onboarding_vault_facts_once(commands::MemoryCommandState& state,
                                                               const std::filesystem::path& root);

}  // namespace talix::memory::documents
