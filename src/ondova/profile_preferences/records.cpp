#include "ondova/profile_preferences/records.h"

#include "dispatcher/record_stream.h"

namespace talix::ondova::profile_preferences {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const PremiumVoicePreference*) {
    using P = PremiumVoicePreference;
    static constexpr FieldRow FIELDS[] = {
        field<&P::voice_id>("voiceId", Presence::required),
        field<&P::voice_name>("voiceName", Presence::required),
    };
    static constexpr RecordTable TABLE{"PremiumVoicePreference", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const AgentVoicePreferences*) {
    using V = AgentVoicePreferences;
    static constexpr FieldRow FIELDS[] = {
        field<&V::voice_choice>("voiceChoice", Presence::required),
        field<&V::eleven_labs_voice_id>("elevenLabsVoiceId", Presence::required),
        field<&V::eleven_labs_voice_name>("elevenLabsVoiceName", Presence::required),
        field<&V::eleven_labs_voice_source>("elevenLabsVoiceSource", Presence::required),
        field<&V::text_to_speech_provider>("textToSpeechProvider", Presence::required),
        field<&V::voice_route>("voiceRoute", Presence::optional),
        field<&V::premium_voice_preferences>("premiumVoicePreferences", Presence::required),
    };
    static constexpr RecordTable TABLE{"AgentVoicePreferences", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

const RecordTable& record_table(const AgentProfilePreferenceRecord*) {
    using R = AgentProfilePreferenceRecord;
    static constexpr FieldRow FIELDS[] = {
        field<&R::record_id>("recordId", Presence::required),
        field<&R::agent_id>("agentId", Presence::required),
        field<&R::revision>("revision", Presence::required),
        field<&R::origin_device_id>("originDeviceId", Presence::required),
        field<&R::voice_preferences>("voicePreferences", Presence::required),
    };
    static constexpr RecordTable TABLE{"AgentProfilePreferenceRecord", FIELDS, UnknownKeys::refuse};
    return TABLE;
}

Result<std::string> voice_preferences_json(const AgentVoicePreferences& preferences) {
    return dispatcher::write_text(preferences);
}

Result<std::string> record_json(const AgentProfilePreferenceRecord& record) { return dispatcher::write_text(record); }

Result<std::string> records_json(const std::vector<AgentProfilePreferenceRecord>& records) {
    return dispatcher::write_text(records);
}

Result<AgentVoicePreferences> read_voice_preferences_text(std::string_view text) {
    return dispatcher::read_stream_text<AgentVoicePreferences>(text);
}

Result<AgentProfilePreferenceRecord> read_record_text(std::string_view text) {
    return dispatcher::read_stream_text<AgentProfilePreferenceRecord>(text);
}

Result<AgentVoicePreferences> read_voice_preferences_value(const json::Value& value) {
    return dispatcher::read_tree<AgentVoicePreferences>(value);
}

Result<std::vector<AgentProfilePreferenceRecord>> read_records_value(const json::Value& value) {
    return dispatcher::read_tree<std::vector<AgentProfilePreferenceRecord>>(value);
}

json::Value records_value(const std::vector<AgentProfilePreferenceRecord>& records) {
    return dispatcher::to_plain(records);
}

void from_json(const json::Value& value, AgentVoicePreferences& out) {
    out = dispatcher::read_or_throw<AgentVoicePreferences>(value);
}

void to_json(json::Ordered& out, const AgentProfilePreferenceRecord& record) { out = dispatcher::to_ordered(record); }

}  // namespace talix::ondova::profile_preferences
