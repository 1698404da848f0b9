// The per-account, per-agent voice settings in `agent_voice_settings` of the
// shared workspace database: the table, the import of the older Ruvek-only
// table `ruvek_voice_settings` (read, never changed), and rows read and
// written as VoiceSettingsRecord. Works on the caller's connection, which one
// thread uses at a time; no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "voice/types.h"

namespace talix::storage {
class Connection;
}

namespace talix::voice::storage {

struct VoiceSettingsRecord {
    std::string voice_id;
    std::string credential_status;
    std::string health_message;
    std::optional<std::string> last_checked_at;
    std::int64_t credential_generation = 0;
    std::optional<std::string> credential_fingerprint;
    VoiceProvider stt_provider = VoiceProvider::elevenLabs;
    VoiceProvider tts_provider = VoiceProvider::systemLocal;
    std::optional<std::string> tts_voice_name;
    std::string updated_at;
};

// Prefix of the start-up line for a legacy table that cannot be imported.
inline constexpr std::string_view LEGACY_IMPORT_LINE_PREFIX = "Voice settings need attention: ";

// The workspace initialisation's step: creates the table and imports legacy
// rows. A legacy table that cannot be read is reported as a start-up line on
// standard error instead of failing the initialisation (the new table exists
// by then, and the legacy table is optional); loads and saves still fail
// until it is repaired.
[[nodiscard]] Result<void> initialize_schema(::talix::storage::Connection& db);
// The same, failing on every step's error; loads and saves run it first.
[[nodiscard]] Result<void> ensure_schema(::talix::storage::Connection& db);

// Whether the local service says speech-to-text is ready; consulted only for
// Velmarr's default without a row.
using LocalSttReady = bool (*)();

// The row, or the defaults (not stored) when the account has none for the agent.
[[nodiscard]] Result<VoiceSettingsRecord> load_voice_settings(::talix::storage::Connection& db,
                                                              std::string_view owner_account_ref,
                                                              std::string_view agent_id);
[[nodiscard]] Result<VoiceSettingsRecord> load_voice_settings(::talix::storage::Connection& db,
                                                              std::string_view owner_account_ref,
                                                              std::string_view agent_id, LocalSttReady local_stt_ready);
// Inserts or replaces the row with the record as given.
[[nodiscard]] Result<void> save_voice_settings(::talix::storage::Connection& db, std::string_view owner_account_ref,
                                               std::string_view agent_id, const VoiceSettingsRecord& record);

// The current UTC time as RFC 3339 with whole seconds and "Z".
std::string now_whole_seconds();

}  // namespace talix::voice::storage
