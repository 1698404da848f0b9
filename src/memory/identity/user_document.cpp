#include "memory/identity/user_document.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/unicode.h"
#include "memory/commands/session.h"
#include "memory/identity/fact_graph.h"
#include "memory/identity/profile_facts.h"
#include "memory/ledger/reads.h"
#include "memory/node/selection.h"

namespace talix::memory::documents {

const dispatcher::RecordTable& record_table(const UserProfileFact*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&UserProfileFact::key>("key", Presence::required),
        field<&UserProfileFact::value>("value", Presence::required),
        field<&UserProfileFact::source>("source", Presence::required),
        field<&UserProfileFact::confidence>("confidence", Presence::required),
        field<&UserProfileFact::fresh_until>("freshUntil", Presence::optional),
        field<&UserProfileFact::assertion_state>("assertionState", Presence::required),
        field<&UserProfileFact::revision>("revision", Presence::required),
        field<&UserProfileFact::updated_at>("updatedAt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"UserProfileFact", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const UserDocument*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&UserDocument::markdown>("markdown", Presence::required),
        field<&UserDocument::facts>("facts", Presence::required),
        field<&UserDocument::rendered_at>("renderedAt", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"UserDocument", FIELDS, dispatcher::UnknownKeys::refuse};
    return TABLE;
}

namespace {

std::optional<std::string> data_text(const json::Value& data, const char* member) {
    if (!data.is_object()) return std::nullopt;
    auto found = data.find(member);
    if (found == data.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool key_contains_any(std::string_view key, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return key.find(needle) != std::string_view::npos; });
}

enum class Group { identity, preferences, known_context };

Group group_of(std::string_view key) {
    if (key_contains_any(key, {"name", "location", "timezone", "pronoun", "identity", "birthday"}))
        return Group::identity;
    if (key_contains_any(key, {"prefer", "style", "tone", "workflow", "communication"})) return Group::preferences;
    return Group::known_context;
}

constexpr std::array<std::pair<Group, std::string_view>, 3> GROUPS = {{
    {Group::identity, "Identity"},
    {Group::preferences, "Preferences"},
    {Group::known_context, "Known context"},
}};

}  // namespace

std::optional<UserProfileFact> profile_fact_from_record(types::MemoryRecord record) {
    if (record.assertion_state != types::MemoryAssertionState::active) return std::nullopt;
    if (!record.memory_id.starts_with(PROFILE_FACT_ID_PREFIX)) return std::nullopt;
    std::string key = record.memory_id.substr(PROFILE_FACT_ID_PREFIX.size());
    const std::string raw_value = data_text(record.data, "value").value_or(record.markdown);
    std::string value(unicode::trim_whitespace(raw_value));
    if (value.empty()) return std::nullopt;
    if (!node::profile_fact_context_eligible(key, value)) return std::nullopt;
    std::string source;
    // A fact the owner stated under Memory names "ruvek" as its agent; where
    // it came from is its data's source kind.
    if (data_text(record.data, "sourceKind") == node::STATED_IN_MEMORY_SOURCE_KIND)
        source = std::string(STATED_IN_MEMORY_SOURCE);
    else if (auto agent = data_text(record.data, "sourceAgent"))
        source = std::move(*agent);
    else if (record.provenance.origin_agent_id)
        source = *record.provenance.origin_agent_id;
    else
        source = record.provenance.source_kind;
    return UserProfileFact{.key = std::move(key),
                           .value = std::move(value),
                           .source = std::move(source),
                           .confidence = record.confidence,
                           .fresh_until = std::move(record.fresh_until),
                           .assertion_state = record.assertion_state,
                           .revision = record.revision,
                           .updated_at = std::move(record.updated_at)};
}

std::int64_t confidence_percent(double confidence) {
    if (std::isnan(confidence)) return 0;
    const double clamped = std::clamp(confidence, 0.0, 1.0);
    if (clamped == 1.0) return 100;
    if (clamped == 0.0) return 0;
    // clamped = mantissa * 2^exponent exactly, with a 53-bit mantissa; the
    // product with 100 fits in 60 bits, so the rounding below is exact.
    int exponent = 0;
    const double fraction = std::frexp(clamped, &exponent);
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    const std::uint64_t product = mantissa * 100;
    const int shift = -exponent;  // at least 53 here, since clamped < 1
    if (shift >= 64) return 0;    // product < 2^60 <= 2^(shift - 1): below one half
    const std::uint64_t quotient = product >> shift;
    const std::uint64_t remainder = product & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    std::uint64_t rounded = quotient;
    if (remainder > half || (remainder == half && (quotient & 1) == 1)) ++rounded;
    return static_cast<std::int64_t>(rounded);
}

UserDocument render_user_document(std::vector<UserProfileFact> facts) {
    std::stable_sort(facts.begin(), facts.end(), [](const UserProfileFact& a, const UserProfileFact& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.key < b.key;
    });
    std::vector<std::string> lines{"# User.md", "", std::string(USER_DOCUMENT_NOTE)};
    if (facts.empty()) {
        lines.emplace_back();
        lines.emplace_back(NO_FACTS_LINE);
    }
    for (const auto& [group, name] : GROUPS) {
        bool opened = false;
        for (const UserProfileFact& fact : facts) {
            if (group_of(fact.key) != group) continue;
            if (!opened) {
                lines.emplace_back();
                lines.push_back("## " + std::string(name));
                lines.emplace_back();
                opened = true;
            }
            lines.push_back("- **" + profile_fact_label(fact.key) + ":** " + fact.value);
            lines.push_back("  - Source: " + fact.source + "; confidence: " +
                            std::to_string(confidence_percent(fact.confidence)) + "%; updated: " + fact.updated_at);
        }
    }
    std::string markdown;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) markdown += '\n';
        markdown += lines[i];
    }
    return UserDocument{.markdown = std::move(markdown), .facts = std::move(facts), .rendered_at = commands::now()};
}

bool onboarding_file_covered_by_facts(const std::vector<UserProfileFact>& facts, std::string_view file_key,
                                      const std::vector<std::string>& section_names) {
    const std::string promoted = "onboarding_" + std::string(file_key) + "_";
    return std::any_of(facts.begin(), facts.end(), [&](const UserProfileFact& fact) {
        if (fact.key.starts_with(promoted)) return true;
        return std::any_of(section_names.begin(), section_names.end(),
                           [&](const std::string& section) { return fact.key == "onboarding_" + section; });
    });
}

bool onboarding_files_covered(const std::vector<UserProfileFact>& facts) {
    return std::all_of(ONBOARDING_VAULT_FILES.begin(), ONBOARDING_VAULT_FILES.end(), [&](const auto& file) {
        return onboarding_file_covered_by_facts(facts, file.key,
                                                {std::string(file.sections[0]), std::string(file.sections[1])});
    });
}

void append_onboarding_vault_fallback(UserDocument& document,
                                      const std::vector<vault::OnboardingVaultSection>& sections) {
    bool header_written = false;
    for (const vault::OnboardingVaultSection& section : sections) {
        if (onboarding_file_covered_by_facts(document.facts, section.key, section.categories)) continue;
        if (!header_written) {
            document.markdown += "\n\n" + std::string(FALLBACK_HEADER) + "\n\n" + std::string(FALLBACK_NOTE) + "\n";
            header_written = true;
        }
        document.markdown += "\n### " + section.label + "\n\n" +
                             onboarding_fact_text(section.content, FALLBACK_TEXT_CHARS).text + "\n";
    }
}

std::vector<UserProfileFact> facts_of_records(std::vector<types::MemoryRecord> records,
                                              const std::set<std::string>& suppressed) {
    std::vector<UserProfileFact> facts;
    for (auto& record : records) {
        auto fact = profile_fact_from_record(std::move(record));
        if (fact && !suppressed.contains(fact->key)) facts.push_back(std::move(*fact));
    }
    return facts;
}

Result<std::vector<types::MemoryRecord>> records_with_id_prefix(storage::Connection& db, std::string_view prefix,
                                                              bool include_tombstones) {
    // Every id with the prefix sorts from the prefix up to the prefix with
    // its last byte raised, so the id's index answers.
    std::string upper(prefix);
    upper.back() = static_cast<char>(upper.back() + 1);
    auto records = TRY(db.query_all("SELECT " + std::string(ledger::RECORD_COLUMNS) +
                                        " FROM memory_records WHERE memory_id >= ?1 AND memory_id < ?2"
                                        " AND (?3 = 1 OR tombstone = 0)",
                                    ledger::row_to_record, prefix, upper, include_tombstones ? 1 : 0));
    for (auto& record : records) record = ledger::record_for_owner_surface(std::move(record));
    return records;
}

Result<std::vector<types::MemoryRecord>> live_profile_fact_records(storage::Connection& db) {
    return records_with_id_prefix(db, PROFILE_FACT_ID_PREFIX, false);
}

Result<UserDocument> read_user_document(commands::MemoryCommandState& state) {
    struct Read {
        std::set<std::string> suppressed;
        std::vector<types::MemoryRecord> records;
    };
    Read read = TRY(state.with_active_session([](commands::MemoryCommandSession& session) -> Result<Read> {
        std::set<std::string> suppressed = TRY(session.store.suppressed_profile_fact_keys());
        std::vector<types::MemoryRecord> records = TRY(live_profile_fact_records(session.store.connection()));
        return Read{std::move(suppressed), std::move(records)};
    }));
    UserDocument document = render_user_document(facts_of_records(std::move(read.records), read.suppressed));
    if (!onboarding_files_covered(document.facts) && state.artifact_workspace_root())
        append_onboarding_vault_fallback(document, vault::onboarding_vault_sections_at(*state.artifact_workspace_root()));
    return document;
}

}  // namespace talix::memory::documents
