#include "ondova/profile_preferences/store.h"

#include <cstdint>
#include <tuple>

#include "base/failpoint.h"
#include "common/ids.h"
#include "ondova/ledger/records.h"
#include "storage/sqlite.h"

namespace talix::ondova::profile_preferences {

namespace {

// The next scalar value of well-formed UTF-8 at `at`, or none.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not scalars.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    at += length;
    return value;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// What the winner order compares of the agent's current winner.
struct WinnerKey {
    std::string record_id;
    std::int64_t revision = 0;
    std::string origin_device_id;
};

Result<std::optional<WinnerKey>> current_winner(storage::Connection& db, std::string_view owner,
                                                std::string_view agent_id) {
    return db.query_one(
        "SELECT e.record_id, e.revision, e.origin_device_id FROM ondova_profile_preference_winners w "
        "JOIN ondova_profile_preference_events e ON e.owner_account_ref = w.owner_account_ref "
        "AND e.record_id = w.record_id WHERE w.owner_account_ref = ?1 AND w.agent_id = ?2",
        [](const storage::Statement& row) {
            return WinnerKey{row.column_text(0), row.column_int64(1), row.column_text(2)};
        },
        owner, agent_id);
}

// A new record id: "profile." and the 32 hex digits of a fresh version-4 UUID
// (next_id's suffix after its "-").
std::string new_record_id() {
    constexpr std::string_view PREFIX = "p";
    return "profile." + next_id(PREFIX).substr(PREFIX.size() + 1);
}

void roll_back(storage::Connection& db, std::string_view name) {
    // The outcome is ignored: the first failure is what the caller reports.
    static_cast<void>(db.exec(std::string("ROLLBACK TO ") + std::string(name) + "; RELEASE " + std::string(name)));
}

}  // namespace

Result<void> bounded(std::string_view text, std::size_t max_characters) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto scalar = next_scalar(text, at);
        if (!scalar || is_control(*scalar) || ++count > max_characters) return fail(std::string(INVALID_TEXT_BOUND));
    }
    return {};
}

Result<void> validate_record(const AgentProfilePreferenceRecord& record) {
    TRY(ledger::validate_continuity_id(record.record_id, "recordId"));
    TRY(ledger::validate_continuity_id(record.agent_id, "agentId"));
    TRY(ledger::validate_continuity_id(record.origin_device_id, "originDeviceId"));
    if (record.revision < 1 || record.revision > MAX_REVISION) return fail(std::string(INVALID_REVISION));
    const AgentVoicePreferences& v = record.voice_preferences;
    TRY(bounded(v.voice_choice, MAX_TEXT_CHARACTERS));
    TRY(bounded(v.eleven_labs_voice_id, MAX_TEXT_CHARACTERS));
    TRY(bounded(v.eleven_labs_voice_name, MAX_TEXT_CHARACTERS));
    TRY(bounded(v.text_to_speech_provider, MAX_TEXT_CHARACTERS));
    if (v.eleven_labs_voice_source != "Byok" && v.eleven_labs_voice_source != "Managed") {
        return fail(std::string(INVALID_VOICE_PREFERENCES));
    }
    if (v.voice_route && *v.voice_route != "Local" && *v.voice_route != "Premium" && *v.voice_route != "AppDefault") {
        return fail(std::string(INVALID_VOICE_PREFERENCES));
    }
    if (v.premium_voice_preferences.size() > MAX_PREMIUM_VOICES) return fail(std::string(INVALID_VOICE_PREFERENCES));
    for (const auto& [provider, voice] : v.premium_voice_preferences) {
        if (provider.empty()) return fail(std::string(PROVIDER_REQUIRED));
        TRY(bounded(provider, MAX_PROVIDER_CHARACTERS));
        TRY(bounded(voice.voice_id, MAX_TEXT_CHARACTERS));
        TRY(bounded(voice.voice_name, MAX_TEXT_CHARACTERS));
    }
    return {};
}

Result<std::string> content_hash(const AgentProfilePreferenceRecord& record) {
    return sha256_hex(TRY(record_json(record)));
}

bool beats(const AgentProfilePreferenceRecord& candidate, const AgentProfilePreferenceRecord& current) {
    // std::string compares its bytes as unsigned char, so a common prefix
    // makes the longer text the greater, as the order asks.
    return std::tie(candidate.revision, candidate.origin_device_id, candidate.record_id) >
           std::tie(current.revision, current.origin_device_id, current.record_id);
}

struct RecordMerger::Statements {
    std::string owner;
    storage::Statement stored_hash;
    storage::Statement winner;
    storage::Statement insert_event;
    storage::Statement upsert_winner;
};

RecordMerger::RecordMerger(std::unique_ptr<Statements> statements) : m_statements(std::move(statements)) {}
RecordMerger::RecordMerger(RecordMerger&&) noexcept = default;
RecordMerger& RecordMerger::operator=(RecordMerger&&) noexcept = default;
RecordMerger::~RecordMerger() = default;

Result<RecordMerger> RecordMerger::prepare(storage::Connection& db, std::string owner_account_ref) {
    auto stored_hash = TRY(db.prepare(
        "SELECT content_hash FROM ondova_profile_preference_events WHERE owner_account_ref = ?1 AND record_id = ?2"));
    auto winner = TRY(db.prepare(
        "SELECT e.record_id, e.revision, e.origin_device_id FROM ondova_profile_preference_winners w "
        "JOIN ondova_profile_preference_events e ON e.owner_account_ref = w.owner_account_ref "
        "AND e.record_id = w.record_id WHERE w.owner_account_ref = ?1 AND w.agent_id = ?2"));
    auto insert_event = TRY(db.prepare(
        "INSERT INTO ondova_profile_preference_events (owner_account_ref, record_id, agent_id, revision, "
        "origin_device_id, profile_json, content_hash, received_at, source_request_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    auto upsert_winner = TRY(db.prepare(
        "INSERT INTO ondova_profile_preference_winners (owner_account_ref, agent_id, record_id) "
        "VALUES (?1, ?2, ?3) ON CONFLICT(owner_account_ref, agent_id) DO UPDATE SET record_id = excluded.record_id"));
    return RecordMerger(std::make_unique<Statements>(Statements{std::move(owner_account_ref), std::move(stored_hash),
                                                                std::move(winner), std::move(insert_event),
                                                                std::move(upsert_winner)}));
}

Result<void> RecordMerger::merge(const AgentProfilePreferenceRecord& record, std::string_view source_request_id) {
    Statements& s = *m_statements;
    TRY(validate_record(record));
    TRY(ledger::validate_continuity_id(source_request_id, "sourceRequestId"));
    const std::string hash = TRY(content_hash(record));

    TRY(s.stored_hash.bind_all(s.owner, record.record_id));
    const auto stored = TRY(s.stored_hash.query_one([](const storage::Statement& row) { return row.column_text(0); }));
    if (stored) {
        if (*stored == hash) return {};
        return fail(std::string(REPLAY_CONFLICT));
    }

    TRY(s.winner.bind_all(s.owner, record.agent_id));
    const auto winner = TRY(s.winner.query_one([](const storage::Statement& row) {
        return WinnerKey{row.column_text(0), row.column_int64(1), row.column_text(2)};
    }));
    const std::string profile_json = TRY(voice_preferences_json(record.voice_preferences));
    s.insert_event.reset();
    TRY(s.insert_event.bind_all(s.owner, record.record_id, record.agent_id, record.revision, record.origin_device_id,
                                profile_json, hash, now_rfc3339(), source_request_id));
    TRY(s.insert_event.run());

    bool wins = !winner;
    if (winner) {
        AgentProfilePreferenceRecord current;
        current.record_id = winner->record_id;
        current.revision = winner->revision;
        current.origin_device_id = winner->origin_device_id;
        wins = beats(record, current);
    }
    if (wins) {
        s.upsert_winner.reset();
        TRY(s.upsert_winner.bind_all(s.owner, record.agent_id, record.record_id));
        TRY(s.upsert_winner.run());
    }
    return {};
}

Result<void> merge_record(storage::Connection& db, std::string_view owner_account_ref,
                          const AgentProfilePreferenceRecord& record, std::string_view source_request_id) {
    auto merger = TRY(RecordMerger::prepare(db, std::string(owner_account_ref)));
    return merger.merge(record, source_request_id);
}

Result<std::vector<AgentProfilePreferenceRecord>> profile_preference_records(storage::Connection& db,
                                                                             std::string_view owner_account_ref) {
    return db.query_all(
        "SELECT e.record_id, e.agent_id, e.revision, e.origin_device_id, e.profile_json "
        "FROM ondova_profile_preference_winners w JOIN ondova_profile_preference_events e "
        "ON e.owner_account_ref = w.owner_account_ref AND e.record_id = w.record_id "
        "WHERE w.owner_account_ref = ?1 ORDER BY e.agent_id",
        [](const storage::Statement& row) -> Result<AgentProfilePreferenceRecord> {
            AgentProfilePreferenceRecord record;
            record.record_id = row.column_text(0);
            record.agent_id = row.column_text(1);
            record.revision = row.column_int64(2);
            record.origin_device_id = row.column_text(3);
            record.voice_preferences = TRY(read_voice_preferences_text(row.column_text(4)));
            return record;
        },
        owner_account_ref);
}

Result<AgentProfilePreferenceRecord> save_local_preferences(storage::Connection& db,
                                                            std::string_view owner_account_ref,
                                                            std::string_view origin_device_id,
                                                            std::string_view agent_id,
                                                            const AgentVoicePreferences& preferences,
                                                            const std::optional<std::string>& expected_record_id) {
    constexpr std::string_view SAVEPOINT = "profile_edit";
    TRY(db.exec("SAVEPOINT profile_edit"));
    auto saved = [&]() -> Result<AgentProfilePreferenceRecord> {
        const auto winner = TRY(current_winner(db, owner_account_ref, agent_id));
        const bool view_holds = winner ? (expected_record_id && *expected_record_id == winner->record_id)
                                       : !expected_record_id.has_value();
        if (!view_holds) return fail(std::string(EDIT_CONFLICT));
        AgentProfilePreferenceRecord record;
        record.record_id = new_record_id();
        record.agent_id = std::string(agent_id);
        record.revision = winner ? winner->revision + 1 : 1;
        record.origin_device_id = std::string(origin_device_id);
        record.voice_preferences = preferences;
        TRY(merge_record(db, owner_account_ref, record, record.record_id));
        TALIX_FAILPOINT("profile_preferences.edit_merged");
        return record;
    }();
    if (!saved) {
        roll_back(db, SAVEPOINT);
        return saved;
    }
    TRY(db.exec("RELEASE profile_edit"));
    return saved;
}

}  // namespace talix::ondova::profile_preferences
