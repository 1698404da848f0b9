// The store of per-agent voice preference records in the workspace database:
// every accepted record in `ondova_profile_preference_events`, the winning
// record per agent in `ondova_profile_preference_winners` (receipts of phones
// are the exchange's, exchange.h). The value domains of a record, the
// bounded-text rule, the content hash that makes a replay idempotent, the
// total winner order, and the local save of a desktop edit inside the
// savepoint "profile_edit". Checking the account authority is the callers'
// duty. Functions run on the caller's thread with the caller's connection and
// hold no locks.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ondova/profile_preferences/records.h"

namespace talix::storage {
class Connection;
}

namespace talix::ondova::profile_preferences {

inline constexpr std::string_view INVALID_TEXT_BOUND = "invalid_profile_preferences: invalid text bound";
inline constexpr std::string_view INVALID_REVISION = "invalid_profile_preferences: invalid revision";
inline constexpr std::string_view INVALID_VOICE_PREFERENCES = "invalid_profile_preferences: invalid voice preferences";
inline constexpr std::string_view PROVIDER_REQUIRED = "invalid_profile_preferences: provider required";
inline constexpr std::string_view REPLAY_CONFLICT = "profile_preferences_replay_conflict";
inline constexpr std::string_view EDIT_CONFLICT =
    "profile_preferences_conflict: Preferences changed. Refresh before saving.";

inline constexpr std::int64_t MAX_REVISION = 9007199254740991;  // 2^53 - 1
inline constexpr std::size_t MAX_TEXT_CHARACTERS = 128;
inline constexpr std::size_t MAX_PROVIDER_CHARACTERS = 80;
inline constexpr std::size_t MAX_PREMIUM_VOICES = 16;

// Passes when `text` has at most `max_characters` Unicode scalar values and
// none in U+0000..U+001F or U+007F..U+009F; INVALID_TEXT_BOUND otherwise
// (also for ill-formed UTF-8). The empty text passes.
[[nodiscard]] Result<void> bounded(std::string_view text, std::size_t max_characters);

// The value domains, checked in field order; the first failure is returned.
[[nodiscard]] Result<void> validate_record(const AgentProfilePreferenceRecord& record);

// Lower-case hex SHA-256 of the record's compact text.
[[nodiscard]] Result<std::string> content_hash(const AgentProfilePreferenceRecord& record);

// Whether `candidate` beats `current`: the greater revision, then the greater
// origin device id, then the greater record id, all compared as bytes. Equal
// in all three does not beat.
[[nodiscard]] bool beats(const AgentProfilePreferenceRecord& candidate, const AgentProfilePreferenceRecord& current);

// Validates and stores one record for the account and moves the agent's
// winner when it wins. A record id already stored with the same content is a
// replay and changes nothing; with other content it fails with
// REPLAY_CONFLICT. Opens no transaction: callers run it inside theirs.
[[nodiscard]] Result<void> merge_record(storage::Connection& db, std::string_view owner_account_ref,
                                        const AgentProfilePreferenceRecord& record,
                                        std::string_view source_request_id);

// merge_record for many records of one account, its statements prepared
// once. The connection must outlive the merger; one thread at a time.
class RecordMerger {
public:
    [[nodiscard]] static Result<RecordMerger> prepare(storage::Connection& db, std::string owner_account_ref);
    RecordMerger(RecordMerger&&) noexcept;
    RecordMerger& operator=(RecordMerger&&) noexcept;
    ~RecordMerger();

    [[nodiscard]] Result<void> merge(const AgentProfilePreferenceRecord& record, std::string_view source_request_id);

private:
    struct Statements;
    explicit RecordMerger(std::unique_ptr<Statements> statements);
    std::unique_ptr<Statements> m_statements;
};

// The account's winners, one per agent, in byte order of the agent id. A
// stored preference text that no longer reads fails the whole read.
[[nodiscard]] Result<std::vector<AgentProfilePreferenceRecord>> profile_preference_records(
    storage::Connection& db, std::string_view owner_account_ref);

// Saves a desktop edit of `agent_id` as a new record inside the savepoint
// "profile_edit": the caller's view (`expected_record_id`, none when the
// editor showed no record) must name the agent's current winner, else
// EDIT_CONFLICT; the new record takes the next revision and so always wins.
[[nodiscard]] Result<AgentProfilePreferenceRecord> save_local_preferences(
    storage::Connection& db, std::string_view owner_account_ref, std::string_view origin_device_id,
    std::string_view agent_id, const AgentVoicePreferences& preferences,
    const std::optional<std::string>& expected_record_id);

}  // namespace talix::ondova::profile_preferences
