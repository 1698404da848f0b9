#include "voice/types.h"

#include <array>

#include "base/unicode.h"

namespace talix::voice {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

namespace {

constexpr std::string_view PROVIDER_TEXTS[] = {"elevenLabs", "openAi", "systemLocal"};
constexpr std::string_view PROVIDER_STORAGE[] = {"elevenlabs", "openai", "system_local"};
constexpr std::string_view PROVIDER_LABELS[] = {"ElevenLabs", "OpenAI", "System local"};
constexpr std::string_view SOURCE_TEXTS[] = {"none", "accountSession", "vaultApiKey", "vaultOauth"};
constexpr std::string_view KIND_TEXTS[] = {"finalReply", "approvalPrompt", "allowanceNotice", "thinking",
                                           "toolOutput", "diagnostic",     "transferred",     "pasted"};
constexpr std::string_view KIND_LABELS[] = {"", "", "", "Thinking", "Tool output", "Diagnostic", "Transferred", "Pasted"};
constexpr std::string_view ACK_INTENTS[] = {"acknowledge", "affirm", "wait",      "looking", "understood", "checking",
                                            "onIt",        "certainly", "unclear", "continue", "done",      "stillWorking"};

}  // namespace

const dispatcher::EnumTable& enum_table(const VoiceProvider*) {
    static constexpr dispatcher::EnumTable TABLE{"VoiceProvider", PROVIDER_TEXTS};
    return TABLE;
}
const dispatcher::EnumTable& enum_table(const VoiceCredentialSource*) {
    static constexpr dispatcher::EnumTable TABLE{"VoiceCredentialSource", SOURCE_TEXTS};
    return TABLE;
}
const dispatcher::EnumTable& enum_table(const VoiceContentKind*) {
    static constexpr dispatcher::EnumTable TABLE{"VoiceContentKind", KIND_TEXTS};
    return TABLE;
}

std::string_view storage_name(VoiceProvider provider) { return PROVIDER_STORAGE[static_cast<std::size_t>(provider)]; }
std::string_view display_label(VoiceProvider provider) { return PROVIDER_LABELS[static_cast<std::size_t>(provider)]; }

VoiceProvider provider_from_storage_str(std::string_view text) {
    const std::string lowered = unicode::ascii_lower(unicode::trim_whitespace(text));
    if (lowered.empty()) return VoiceProvider::elevenLabs;
    if (lowered == "local" || lowered == "system" || lowered == "systemlocal" || lowered == "system_local")
        return VoiceProvider::systemLocal;
    if (lowered == "openai" || lowered == "open_ai" || lowered == "open/gpt") return VoiceProvider::openAi;
    return VoiceProvider::elevenLabs;
}

bool may_be_spoken(VoiceContentKind kind) { return KIND_LABELS[static_cast<std::size_t>(kind)].empty(); }
std::string_view refusal_label(VoiceContentKind kind) { return KIND_LABELS[static_cast<std::size_t>(kind)]; }

bool is_acknowledgement_intent(std::string_view trimmed_intent) {
    for (auto intent : ACK_INTENTS)
        if (intent == trimmed_intent) return true;
    return false;
}

// Output records are written only; their tables skip unknown keys so that
// tests and fuzz targets can read them back.
const RecordTable& record_table(const VoiceUsageStatus*) {
    static constexpr FieldRow FIELDS[] = {
        field<&VoiceUsageStatus::period>("period", Presence::required),
        field<&VoiceUsageStatus::premium_characters>("premiumCharacters", Presence::required),
        field<&VoiceUsageStatus::premium_requests>("premiumRequests", Presence::required),
    };
    static constexpr RecordTable TABLE{"VoiceUsageStatus", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VoiceTranscript*) {
    static constexpr FieldRow FIELDS[] = {
        field<&VoiceTranscript::text>("text", Presence::required),
        field<&VoiceTranscript::language_code>("languageCode", Presence::optional),
        field<&VoiceTranscript::model>("model", Presence::required),
    };
    static constexpr RecordTable TABLE{"VoiceTranscript", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VoiceAudioOutput*) {
    static constexpr FieldRow FIELDS[] = {
        field<&VoiceAudioOutput::audio_bytes>("audioBytes", Presence::required),
        field<&VoiceAudioOutput::mime_type>("mimeType", Presence::required),
        field<&VoiceAudioOutput::model>("model", Presence::required),
        field<&VoiceAudioOutput::voice_id>("voiceId", Presence::required),
        field<&VoiceAudioOutput::selected_provider>("selectedProvider", Presence::required),
        field<&VoiceAudioOutput::effective_provider>("effectiveProvider", Presence::required),
        field<&VoiceAudioOutput::fell_back>("fellBack", Presence::required),
        field<&VoiceAudioOutput::notice>("notice", Presence::required),
        field<&VoiceAudioOutput::usage>("usage", Presence::required),
    };
    static constexpr RecordTable TABLE{"VoiceAudioOutput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VoiceAudioLink*) {
    static constexpr FieldRow FIELDS[] = {
        field<&VoiceAudioLink::audio_path>("audioPath", Presence::required),
        field<&VoiceAudioLink::audio_size>("audioSize", Presence::required),
        field<&VoiceAudioLink::mime_type>("mimeType", Presence::required),
        field<&VoiceAudioLink::model>("model", Presence::required),
        field<&VoiceAudioLink::voice_id>("voiceId", Presence::required),
        field<&VoiceAudioLink::selected_provider>("selectedProvider", Presence::required),
        field<&VoiceAudioLink::effective_provider>("effectiveProvider", Presence::required),
        field<&VoiceAudioLink::fell_back>("fellBack", Presence::required),
        field<&VoiceAudioLink::notice>("notice", Presence::required),
        field<&VoiceAudioLink::usage>("usage", Presence::required),
    };
    static constexpr RecordTable TABLE{"VoiceAudioLink", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VoiceModelInfo*) {
    static constexpr FieldRow FIELDS[] = {
        field<&VoiceModelInfo::id>("id", Presence::required),
        field<&VoiceModelInfo::label>("label", Presence::required),
        field<&VoiceModelInfo::size_bytes>("sizeBytes", Presence::required),
        field<&VoiceModelInfo::size_label>("sizeLabel", Presence::required),
        field<&VoiceModelInfo::installed>("installed", Presence::required),
        field<&VoiceModelInfo::active>("active", Presence::required),
        field<&VoiceModelInfo::local_stt_supported>("localSttSupported", Presence::required),
        field<&VoiceModelInfo::status_message>("statusMessage", Presence::required),
    };
    static constexpr RecordTable TABLE{"VoiceModelInfo", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ElevenLabsVoiceInfo*) {
    static constexpr FieldRow FIELDS[] = {
        field<&ElevenLabsVoiceInfo::voice_id>("voiceId", Presence::required),
        field<&ElevenLabsVoiceInfo::name>("name", Presence::required),
        field<&ElevenLabsVoiceInfo::category>("category", Presence::optional),
    };
    static constexpr RecordTable TABLE{"ElevenLabsVoiceInfo", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VoiceRuntimeStatus*) {
    using S = VoiceRuntimeStatus;
    static constexpr FieldRow FIELDS[] = {
        field<&S::account_bound>("accountBound", Presence::required),
        field<&S::agent_id>("agentId", Presence::required),
        field<&S::provider>("provider", Presence::required),
        field<&S::credential_configured>("credentialConfigured", Presence::required),
        field<&S::credential_source>("credentialSource", Presence::required),
        field<&S::credential_status>("credentialStatus", Presence::required),
        field<&S::health_message>("healthMessage", Presence::required),
        field<&S::last_checked_at>("lastCheckedAt", Presence::optional),
        field<&S::voice_id>("voiceId", Presence::required),
        field<&S::voice_name>("voiceName", Presence::optional),
        field<&S::stt_model>("sttModel", Presence::required),
        field<&S::tts_model>("ttsModel", Presence::required),
        field<&S::max_recording_bytes>("maxRecordingBytes", Presence::required),
        field<&S::raw_secret_exposed>("rawSecretExposed", Presence::required),
        field<&S::updated_at>("updatedAt", Presence::required),
        field<&S::stt_provider>("sttProvider", Presence::required),
        field<&S::tts_provider>("ttsProvider", Presence::required),
        field<&S::stt_route>("sttRoute", Presence::required),
        field<&S::tts_route>("ttsRoute", Presence::required),
        field<&S::stt_available>("sttAvailable", Presence::required),
        field<&S::tts_available>("ttsAvailable", Presence::required),
        field<&S::route_message>("routeMessage", Presence::required),
        field<&S::quota_status>("quotaStatus", Presence::required),
        field<&S::usage>("usage", Presence::required),
        field<&S::local_stt_supported>("localSttSupported", Presence::required),
        field<&S::local_stt_available>("localSttAvailable", Presence::required),
        field<&S::active_local_model>("activeLocalModel", Presence::optional),
    };
    static constexpr RecordTable TABLE{"VoiceRuntimeStatus", FIELDS, UnknownKeys::skip};
    return TABLE;
}

// Input records: unknown keys are ignored; an optional value may be absent,
// null or (in the array form) left off at the end, so optional members are
// `defaulted` (their default is none, and their codec takes null).
const RecordTable& record_table(const VoiceAudioInput*) {
    static constexpr FieldRow FIELDS[] = {
        field<&VoiceAudioInput::mime_type>("mimeType", Presence::required),
        field<&VoiceAudioInput::audio_bytes>("audioBytes", Presence::required),
        field<&VoiceAudioInput::local_only>("localOnly", Presence::defaulted),
        field<&VoiceAudioInput::agent_id>("agentId", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"VoiceAudioInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VoiceSynthesisInput*) {
    static constexpr FieldRow FIELDS[] = {
        field<&VoiceSynthesisInput::text>("text", Presence::required),
        field<&VoiceSynthesisInput::content_kind>("contentKind", Presence::required),
        field<&VoiceSynthesisInput::agent_id>("agentId", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"VoiceSynthesisInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VoiceAcknowledgementInput*) {
    static constexpr FieldRow FIELDS[] = {
        field<&VoiceAcknowledgementInput::intent>("intent", Presence::required),
        field<&VoiceAcknowledgementInput::agent_id>("agentId", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"VoiceAcknowledgementInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VoiceListenFramesInput*) {
    static constexpr FieldRow FIELDS[] = {
        field<&VoiceListenFramesInput::session_id>("sessionId", Presence::required),
        field<&VoiceListenFramesInput::pcm_bytes>("pcmBytes", Presence::required),
        field<&VoiceListenFramesInput::speaking>("speaking", Presence::defaulted),
        field<&VoiceListenFramesInput::agent_id>("agentId", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"VoiceListenFramesInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const VoiceListenStopInput*) {
    static constexpr FieldRow FIELDS[] = {
        field<&VoiceListenStopInput::session_id>("sessionId", Presence::required),
        field<&VoiceListenStopInput::agent_id>("agentId", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"VoiceListenStopInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const ReadVoiceRuntimeStatusInput*) {
    static constexpr FieldRow FIELDS[] = {
        field<&ReadVoiceRuntimeStatusInput::agent_id>("agentId", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"ReadVoiceRuntimeStatusInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const UpdateVoiceSettingsInput*) {
    static constexpr FieldRow FIELDS[] = {
        field<&UpdateVoiceSettingsInput::voice_id>("voiceId", Presence::required),
        field<&UpdateVoiceSettingsInput::stt_provider>("sttProvider", Presence::defaulted),
        field<&UpdateVoiceSettingsInput::tts_provider>("ttsProvider", Presence::defaulted),
        field<&UpdateVoiceSettingsInput::tts_voice_name>("ttsVoiceName", Presence::defaulted),
        field<&UpdateVoiceSettingsInput::agent_id>("agentId", Presence::defaulted),
    };
    static constexpr RecordTable TABLE{"UpdateVoiceSettingsInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const DownloadVoiceModelInput*) {
    static constexpr FieldRow FIELDS[] = {
        field<&DownloadVoiceModelInput::model_id>("modelId", Presence::required),
    };
    static constexpr RecordTable TABLE{"DownloadVoiceModelInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const DeleteVoiceModelInput*) {
    static constexpr FieldRow FIELDS[] = {
        field<&DeleteVoiceModelInput::model_id>("modelId", Presence::required),
    };
    static constexpr RecordTable TABLE{"DeleteVoiceModelInput", FIELDS, UnknownKeys::skip};
    return TABLE;
}

}  // namespace talix::voice

namespace talix::dispatcher {

bool Codec<voice::ByteArray>::read(const json::Value& value, voice::ByteArray& out, ReadState& state) {
    if (const auto* bytes = json::byte_array_of(value)) {
        out.bytes = *bytes;
        return true;
    }
    if (!value.is_array()) return state.fail(invalid_type(value, "a sequence of bytes"));
    out.bytes.clear();
    out.bytes.reserve(value.size());
    std::size_t index = 0;
    for (const auto& element : value) {
        std::uint64_t byte = 0;
        if (!codec_detail::read_u64(element, byte, state) ||
            (byte > 255 && !state.fail(codec_detail::integer_out_of_range("an integer from 0 to 255")))) {
            state.enter_index(index);
            return false;
        }
        out.bytes.push_back(static_cast<std::uint8_t>(byte));
        ++index;
    }
    return true;
}

bool Codec<voice::ByteArray>::write(std::string& out, const voice::ByteArray& value) {
    json::append_byte_array(out, value.bytes);
    return true;
}

}  // namespace talix::dispatcher
