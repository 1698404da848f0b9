// The per-agent voice preference records and their JSON forms: the compact
// text that is stored in `profile_json` and hashed (member order fixed by the
// declarations below, no white space, absent route as null, premium voices in
// ascending byte order of their provider names), the strict reader of that
// text, and the readers and writers of parsed document values. Decoding checks
// shapes and types only; the value domains are the store's (store.h). Pure
// values and functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"

namespace talix::ondova::profile_preferences {

// One saved premium voice at one provider.
struct PremiumVoicePreference {
    std::string voice_id;
    std::string voice_name;

    friend bool operator==(const PremiumVoicePreference&, const PremiumVoicePreference&) = default;
};
const dispatcher::RecordTable& record_table(const PremiumVoicePreference*);

// One agent's desired voice settings. The premium map is keyed by provider
// name and ordered by the bytes of the key (std::string compares bytes as
// unsigned), so upper-case ASCII sorts before lower-case.
struct AgentVoicePreferences {
    std::string voice_choice;
    std::string eleven_labs_voice_id;
    std::string eleven_labs_voice_name;
    std::string eleven_labs_voice_source;  // "Managed" or "Byok"
    std::string text_to_speech_provider;
    std::optional<std::string> voice_route;  // "AppDefault", "Premium", "Local"
    std::map<std::string, PremiumVoicePreference> premium_voice_preferences;

    friend bool operator==(const AgentVoicePreferences&, const AgentVoicePreferences&) = default;
};
const dispatcher::RecordTable& record_table(const AgentVoicePreferences*);

// One immutable saved version of one agent's preferences.
struct AgentProfilePreferenceRecord {
    std::string record_id;
    std::string agent_id;
    std::int64_t revision = 0;
    std::string origin_device_id;
    AgentVoicePreferences voice_preferences;

    friend bool operator==(const AgentProfilePreferenceRecord&, const AgentProfilePreferenceRecord&) = default;
};
const dispatcher::RecordTable& record_table(const AgentProfilePreferenceRecord*);

// ------------------------------------------------------------ compact text

// The fixed bytes of the preferences alone and of a whole record. Fails only
// for a text that is not valid UTF-8, which no reader here lets through.
[[nodiscard]] Result<std::string> voice_preferences_json(const AgentVoicePreferences& preferences);
[[nodiscard]] Result<std::string> record_json(const AgentProfilePreferenceRecord& record);
// "[" the records' compact texts joined by "," "]".
[[nodiscard]] Result<std::string> records_json(const std::vector<AgentProfilePreferenceRecord>& records);

// ------------------------------------------------------------ readers

// One whole text: a single value with only space, tab, CR and LF around it.
// A premium provider named twice keeps its last value; a record member named
// twice is refused. The error ends with the line and column of the fault.
[[nodiscard]] Result<AgentVoicePreferences> read_voice_preferences_text(std::string_view text);
[[nodiscard]] Result<AgentProfilePreferenceRecord> read_record_text(std::string_view text);

// Parsed document values (command arguments, exchange bodies).
[[nodiscard]] Result<AgentVoicePreferences> read_voice_preferences_value(const json::Value& value);
// The value must be an array; each element is one record in either form.
[[nodiscard]] Result<std::vector<AgentProfilePreferenceRecord>> read_records_value(const json::Value& value);

// ------------------------------------------------------------ document values

// The records as an array of objects with members in byte order of their
// names, as the exchange reply carries them.
[[nodiscard]] json::Value records_value(const std::vector<AgentProfilePreferenceRecord>& records);

// The command bridge's conversions.
void from_json(const json::Value& value, AgentVoicePreferences& out);
void to_json(json::Ordered& out, const AgentProfilePreferenceRecord& record);

}  // namespace talix::ondova::profile_preferences
