#include "memory/identity/onboarding.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"
#include "crypto/sha256.h"
#include "memory/commands/records.h"
#include "memory/commands/session.h"
#include "memory/identity/fact_graph.h"
#include "memory/identity/profile_facts.h"
#include "memory/ledger/reads.h"
#include "memory/vault/onboarding.h"

namespace talix::memory::documents {

const dispatcher::RecordTable& record_table(const OnboardingProfileFactInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&OnboardingProfileFactInput::key>("key", Presence::required),
        field<&OnboardingProfileFactInput::value>("value", Presence::required),
        field<&OnboardingProfileFactInput::source>("source", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"OnboardingProfileFactInput", FIELDS,
                                                   dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const SaveOnboardingProfileFactsResult*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&SaveOnboardingProfileFactsResult::document>("document", Presence::required),
        field<&SaveOnboardingProfileFactsResult::truncated_keys>("truncatedKeys", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"SaveOnboardingProfileFactsResult", FIELDS,
                                                   dispatcher::UnknownKeys::refuse};
    return TABLE;
}

namespace {

constexpr std::string_view ONBOARDING_PREFIX = "onboarding_";
constexpr std::size_t HASH_DIGITS = 8;
// The longest fact key node memory files in its graph (its memory key
// rule); a longer promoted key would be written and then refused there, on
// every start-up.
constexpr std::size_t MAX_PROMOTED_KEY_BYTES = 64;

std::string fact_id(std::string_view key) { return std::string(PROFILE_FACT_ID_PREFIX) + std::string(key); }

std::string promoted_prefix(std::string_view file_key) {
    return fact_id(std::string(ONBOARDING_PREFIX) + std::string(file_key) + "_");
}

// Every onboarding fact, tombstoned ones included: all that the promotion
// and the retirement of promoted facts look at.
Result<std::vector<types::MemoryRecord>> onboarding_records(commands::MemoryCommandState& state) {
    return state.with_active_session([](commands::MemoryCommandSession& session) {
        return records_with_id_prefix(session.store.connection(), fact_id(ONBOARDING_PREFIX), true);
    });
}

const types::MemoryRecord* live_record(const std::vector<types::MemoryRecord>& records, std::string_view id) {
    for (const auto& record : records) {
        if (!record.tombstone && record.memory_id == id) return &record;
    }
    return nullptr;
}

bool has_live_under(const std::vector<types::MemoryRecord>& records, std::string_view prefix) {
    return std::any_of(records.begin(), records.end(), [&](const types::MemoryRecord& record) {
        return !record.tombstone && record.memory_id.starts_with(prefix);
    });
}

bool holds_hash(const types::MemoryRecord* record, std::string_view hash) {
    if (!record || !record->data.is_object()) return false;
    auto found = record->data.find("onboardingSourceHash");
    return found != record->data.end() && found->is_string() && found->get<std::string>() == hash;
}

Result<void> retire_promoted(commands::MemoryCommandState& state, std::string_view file_key) {
    const auto records = TRY(onboarding_records(state));
    return tombstone_active_facts_with_prefix_except(state, records, promoted_prefix(file_key), {});
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// The heading of a "## " line, or none for any other line.
std::optional<std::string_view> heading_of(std::string_view line) {
    const std::string_view start = unicode::trim_start(line);
    if (!start.starts_with("## ")) return std::nullopt;
    return unicode::trim_whitespace(start.substr(3));
}

}  // namespace

Result<OnboardingUpsert> upsert_onboarding_profile_fact_with_source_hash(
    commands::MemoryCommandState& state, std::string_view raw_key, std::string_view value, std::string_view source,
    const std::optional<std::string>& source_hash, const std::optional<std::string>& note_hash) {
    const std::string key = TRY(safe_profile_fact_key(raw_key));
    const OnboardingText safe = onboarding_fact_text(value, MAX_ONBOARDING_VALUE_CHARS);
    if (safe.text.empty()) return OnboardingUpsert{};
    const std::string clock = commands::now();
    // The revision read, the write and the graph under one hold of the locks,
    // so no other writer comes between them.
    return state.with_active_session([&](commands::MemoryCommandSession& session) -> Result<OnboardingUpsert> {
        const auto stored = TRY(ledger::read_raw(session.store.connection(), fact_id(key)));
        auto mutation = user_profile_fact_record_mutation(key, safe.text, stored ? stored->revision : 0, 1.0);
        mutation.data["onboardingSource"] = std::string(source);
        if (source_hash) mutation.data["onboardingSourceHash"] = *source_hash;
        if (note_hash) mutation.data["onboardingNoteHash"] = *note_hash;
        const auto outcome = TRY(commands::write_record_for_session(session, mutation, clock));
        TRY(file_profile_fact_in_graph(session.store, outcome.record));
        return OnboardingUpsert{true, safe.cut};
    });
}

Result<SaveOnboardingProfileFactsResult> save_onboarding_profile_facts(
    commands::MemoryCommandState& state, const std::vector<OnboardingProfileFactInput>& facts) {
    std::vector<std::string> truncated;
    std::vector<std::string> answered_sections;
    for (const OnboardingProfileFactInput& input : facts) {
        const OnboardingUpsert upsert = TRY(upsert_onboarding_profile_fact_with_source_hash(
            state, input.key, input.value, input.source, std::nullopt, std::nullopt));
        if (upsert.written && input.key.starts_with(ONBOARDING_PREFIX))
            answered_sections.push_back(input.key.substr(ONBOARDING_PREFIX.size()));
        if (upsert.truncated) truncated.push_back(input.key);
    }
    for (const OnboardingVaultFile& file : ONBOARDING_VAULT_FILES) {
        const bool answered = std::any_of(answered_sections.begin(), answered_sections.end(), [&](const auto& word) {
            return word == file.sections[0] || word == file.sections[1];
        });
        if (answered) TRY(retire_promoted(state, file.key));
    }
    UserDocument document = TRY(read_user_document(state));
    return SaveOnboardingProfileFactsResult{std::move(document), std::move(truncated)};
}

std::string heading_slug(std::string_view heading) {
    std::string slug;
    for (const char c : heading) {
        if (c >= 'A' && c <= 'Z') {
            slug += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += c;
        } else if (!slug.empty() && slug.back() != '_') {
            slug += '_';
        }
    }
    while (!slug.empty() && slug.back() == '_') slug.pop_back();
    if (slug.empty()) return crypto::sha256_hex(heading).substr(0, HASH_DIGITS);
    return slug;
}

std::string promoted_section_slug(std::string_view heading, std::string_view file_key) {
    std::string slug = heading_slug(heading);
    const std::size_t room = MAX_PROMOTED_KEY_BYTES - ONBOARDING_PREFIX.size() - file_key.size() - 1;
    if (slug.size() <= room) return slug;
    slug.resize(room - HASH_DIGITS - 1);
    while (!slug.empty() && slug.back() == '_') slug.pop_back();
    return slug + "_" + crypto::sha256_hex(heading).substr(0, HASH_DIGITS);
}

std::vector<PromotionCandidate> promotion_candidates(std::string_view text, std::string_view file_key) {
    const std::vector<std::string> lines = lines_of(text);
    std::vector<PromotionCandidate> candidates;
    std::size_t i = 0;
    while (i < lines.size() && !heading_of(lines[i])) ++i;
    while (i < lines.size()) {
        const std::string heading(*heading_of(lines[i]));
        std::string body;
        std::size_t j = i + 1;
        for (; j < lines.size() && !heading_of(lines[j]); ++j) {
            if (j > i + 1) body += '\n';
            body += lines[j];
        }
        i = j;
        const std::string trimmed(unicode::trim_whitespace(body));
        if (trimmed.empty()) continue;
        PromotionCandidate candidate{
            fact_id(std::string(ONBOARDING_PREFIX) + std::string(file_key) + "_" +
                    promoted_section_slug(heading, file_key)),
            crypto::sha256_hex(trimmed), trimmed};
        auto same = std::find_if(candidates.begin(), candidates.end(),
                                 [&](const auto& c) { return c.memory_id == candidate.memory_id; });
        if (same != candidates.end()) {
            same->hash = std::move(candidate.hash);
            same->body = std::move(candidate.body);
        } else {
            candidates.push_back(std::move(candidate));
        }
    }
    return candidates;
}

Result<bool> promote_onboarding_vault_facts_once(commands::MemoryCommandState& state,
                                                 const std::filesystem::path& root) {
    const auto sections = vault::onboarding_vault_sections_at(root);
    bool changed = false;
    for (const vault::OnboardingVaultSection& section : sections) {
        const auto records = TRY(onboarding_records(state));
        const bool interviewed = std::any_of(section.categories.begin(), section.categories.end(), [&](const auto& name) {
            return live_record(records, fact_id(std::string(ONBOARDING_PREFIX) + name)) != nullptr;
        });
        if (interviewed) continue;

        const std::vector<PromotionCandidate> candidates = promotion_candidates(section.content, section.key);
        const std::string prefix = promoted_prefix(section.key);
        if (candidates.empty()) {
            if (has_live_under(records, prefix)) {
                TRY(tombstone_active_facts_with_prefix_except(state, records, prefix, {}));
                changed = true;
            }
            continue;
        }

        std::vector<std::string> ids;
        for (const auto& candidate : candidates) ids.push_back(candidate.memory_id);
        const bool all_current = std::all_of(candidates.begin(), candidates.end(), [&](const auto& candidate) {
            return holds_hash(live_record(records, candidate.memory_id), candidate.hash);
        });
        const bool nothing_else = std::none_of(records.begin(), records.end(), [&](const auto& record) {
            return !record.tombstone && record.memory_id.starts_with(prefix) &&
                   std::find(ids.begin(), ids.end(), record.memory_id) == ids.end();
        });
        if (all_current && nothing_else) continue;

        for (const auto& candidate : candidates) {
            if (holds_hash(live_record(records, candidate.memory_id), candidate.hash)) continue;
            TRY(upsert_onboarding_profile_fact_with_source_hash(
                state, std::string_view(candidate.memory_id).substr(PROFILE_FACT_ID_PREFIX.size()), candidate.body,
                VAULT_BOOTSTRAP_SOURCE, candidate.hash, section.source_hash));
        }
        const auto after = TRY(onboarding_records(state));
        TRY(tombstone_active_facts_with_prefix_except(state, after, prefix, ids));
        const std::string whole_file_key = std::string(ONBOARDING_PREFIX) + section.key;
        if (const types::MemoryRecord* whole = live_record(after, fact_id(whole_file_key))) {
            auto mutation =
                user_profile_fact_record_mutation(whole_file_key, whole->markdown, whole->revision, whole->confidence);
            mutation.tombstone = true;
            TRY(commands::write_memory_record(state, mutation));
        }
        changed = true;
    }
    return changed;
}

}  // namespace talix::memory::documents
