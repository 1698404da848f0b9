// The values voice exchanges with the interface and keeps in its settings
// table: the three enumerations (JSON, storage and label forms), the reply
// records and the nine input records the interface sends under `input`.
// Every record has one reader and one writer through the dispatcher's record
// codec: compact JSON, keys in declared order, absent values as null, bytes as
// arrays of integers 0 to 255. Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/record_codec.h"

namespace talix::voice {

// ------------------------------------------------------------ enumerations

enum class VoiceProvider { elevenLabs, openAi, systemLocal };
const dispatcher::EnumTable& enum_table(const VoiceProvider*);

// The text written into the settings table's provider columns.
std::string_view storage_name(VoiceProvider provider);
// The name used inside sentences for the user.
std::string_view display_label(VoiceProvider provider);
// Reads a stored provider text; unknown, empty or damaged text is ElevenLabs.
// Never fails.
VoiceProvider provider_from_storage_str(std::string_view text);

enum class VoiceCredentialSource { none, accountSession, vaultApiKey, vaultOauth };
const dispatcher::EnumTable& enum_table(const VoiceCredentialSource*);

enum class VoiceContentKind { finalReply, approvalPrompt, allowanceNotice, thinking, toolOutput, diagnostic, transferred, pasted };
const dispatcher::EnumTable& enum_table(const VoiceContentKind*);

// Whether text of this kind may ever reach a speech service.
bool may_be_spoken(VoiceContentKind kind);
// The label of a kind that may not be spoken ("Tool output"); empty for the others.
std::string_view refusal_label(VoiceContentKind kind);

// ------------------------------------------------------------ bytes

// Encoded audio or raw PCM, carried in JSON as an array of integers 0 to 255
// (never as base64 or other text).
struct ByteArray {
    std::vector<std::uint8_t> bytes;
    bool operator==(const ByteArray&) const = default;
};

// ------------------------------------------------------------ outputs

struct VoiceUsageStatus {
    std::string period;
    std::int64_t premium_characters = 0;
    std::int64_t premium_requests = 0;
};
const dispatcher::RecordTable& record_table(const VoiceUsageStatus*);

struct VoiceTranscript {
    std::string text;
    std::optional<std::string> language_code;
    std::string model;
};
const dispatcher::RecordTable& record_table(const VoiceTranscript*);

struct VoiceAudioOutput {
    ByteArray audio_bytes;
    std::string mime_type;
    std::string model;
    std::string voice_id;
    VoiceProvider selected_provider = VoiceProvider::systemLocal;
    VoiceProvider effective_provider = VoiceProvider::systemLocal;
    bool fell_back = false;
    std::string notice;
    VoiceUsageStatus usage;
};
const dispatcher::RecordTable& record_table(const VoiceAudioOutput*);

// A VoiceAudioOutput for the window: the audio waits, once, under
// `audio_path` of the interface's own origin (dispatcher::ByteHandoffs), so
// megabytes of audio never cross the bridge as JSON numbers.
struct VoiceAudioLink {
    std::string audio_path;
    std::uint64_t audio_size = 0;
    std::string mime_type;
    std::string model;
    std::string voice_id;
    VoiceProvider selected_provider = VoiceProvider::systemLocal;
    VoiceProvider effective_provider = VoiceProvider::systemLocal;
    bool fell_back = false;
    std::string notice;
    VoiceUsageStatus usage;
};
const dispatcher::RecordTable& record_table(const VoiceAudioLink*);

struct VoiceModelInfo {
    std::string id;
    std::string label;
    std::uint64_t size_bytes = 0;
    std::string size_label;
    bool installed = false;
    bool active = false;
    bool local_stt_supported = false;
    std::string status_message;
};
const dispatcher::RecordTable& record_table(const VoiceModelInfo*);

struct ElevenLabsVoiceInfo {
    std::string voice_id;
    std::string name;
    std::optional<std::string> category;
    bool operator==(const ElevenLabsVoiceInfo&) const = default;
};
const dispatcher::RecordTable& record_table(const ElevenLabsVoiceInfo*);

// The largest recording the transcription command accepts (12 MiB).
inline constexpr std::uint64_t MAX_RECORDING_BYTES = 12'582'912;

struct VoiceRuntimeStatus {
    bool account_bound = true;
    std::string agent_id;
    VoiceProvider provider = VoiceProvider::systemLocal;
    bool credential_configured = false;
    VoiceCredentialSource credential_source = VoiceCredentialSource::none;
    std::string credential_status;
    std::string health_message;
    std::optional<std::string> last_checked_at;
    std::string voice_id;
    std::optional<std::string> voice_name;
    std::string stt_model;
    std::string tts_model;
    std::uint64_t max_recording_bytes = MAX_RECORDING_BYTES;
    bool raw_secret_exposed = false;
    std::string updated_at;
    VoiceProvider stt_provider = VoiceProvider::elevenLabs;
    VoiceProvider tts_provider = VoiceProvider::systemLocal;
    VoiceProvider stt_route = VoiceProvider::elevenLabs;
    VoiceProvider tts_route = VoiceProvider::systemLocal;
    bool stt_available = false;
    bool tts_available = false;
    std::string route_message;
    std::string quota_status;
    VoiceUsageStatus usage;
    bool local_stt_supported = false;
    bool local_stt_available = false;
    std::optional<std::string> active_local_model;
};
const dispatcher::RecordTable& record_table(const VoiceRuntimeStatus*);

// ------------------------------------------------------------ inputs

struct VoiceAudioInput {
    std::string mime_type;
    ByteArray audio_bytes;
    bool local_only = false;
    std::optional<std::string> agent_id;
};
const dispatcher::RecordTable& record_table(const VoiceAudioInput*);

struct VoiceSynthesisInput {
    std::string text;
    VoiceContentKind content_kind = VoiceContentKind::finalReply;
    std::optional<std::string> agent_id;
};
const dispatcher::RecordTable& record_table(const VoiceSynthesisInput*);

struct VoiceAcknowledgementInput {
    std::string intent;
    std::optional<std::string> agent_id;
};
const dispatcher::RecordTable& record_table(const VoiceAcknowledgementInput*);

struct VoiceListenFramesInput {
    std::string session_id;
    ByteArray pcm_bytes;
    bool speaking = false;
    std::optional<std::string> agent_id;
};
const dispatcher::RecordTable& record_table(const VoiceListenFramesInput*);

struct VoiceListenStopInput {
    std::string session_id;
    std::optional<std::string> agent_id;
};
const dispatcher::RecordTable& record_table(const VoiceListenStopInput*);

struct ReadVoiceRuntimeStatusInput {
    std::optional<std::string> agent_id;
};
const dispatcher::RecordTable& record_table(const ReadVoiceRuntimeStatusInput*);

struct UpdateVoiceSettingsInput {
    std::string voice_id;
    std::optional<VoiceProvider> stt_provider;
    std::optional<VoiceProvider> tts_provider;
    std::optional<std::string> tts_voice_name;
    std::optional<std::string> agent_id;
};
const dispatcher::RecordTable& record_table(const UpdateVoiceSettingsInput*);

struct DownloadVoiceModelInput {
    std::string model_id;
};
const dispatcher::RecordTable& record_table(const DownloadVoiceModelInput*);

struct DeleteVoiceModelInput {
    std::string model_id;
};
const dispatcher::RecordTable& record_table(const DeleteVoiceModelInput*);

// The twelve pre-rendered acknowledgement intents, in their order.
bool is_acknowledgement_intent(std::string_view trimmed_intent);

}  // namespace talix::voice

namespace talix::dispatcher {

template <>
inline constexpr bool is_byte_list<voice::ByteArray> = true;

template <>
struct Codec<voice::ByteArray> {
    // An array of integers 0 to 255, or a byte array value.
    static bool read(const json::Value& value, voice::ByteArray& out, ReadState& state);
    static bool write(std::string& out, const voice::ByteArray& value);
    // A byte array value: speech runs to millions of bytes, which as an array
    // would be as many values of 16 bytes each.
    template <class J>
    static J tree(const voice::ByteArray& value) {
        return json::byte_array<J>(value.bytes);
    }
};

}  // namespace talix::dispatcher
