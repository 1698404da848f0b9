// The ElevenLabs speech service: the account's voices, transcription and
// speech. The API key rides only in the `xi-api-key` header and never reaches
// a sentence, a log or a result. The host is the setting
// TALIX_ELEVENLABS_API_URL (origin; plain http only on loopback) with an extra
// CA in TALIX_ELEVENLABS_API_CA_FILE. No state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "voice/types.h"

namespace talix::voice::client {

class ElevenLabsVoiceClient {
public:
    virtual ~ElevenLabsVoiceClient() = default;
    [[nodiscard]] virtual Result<std::vector<ElevenLabsVoiceInfo>> list_voices(std::string_view api_key) = 0;
    [[nodiscard]] virtual Result<VoiceTranscript> transcribe(std::string_view api_key, std::string_view mime_type,
                                                             std::string_view audio) = 0;
    [[nodiscard]] virtual Result<VoiceAudioOutput> synthesize(std::string_view api_key, std::string_view voice_id,
                                                              std::string_view text) = 0;
};

class HttpElevenLabsVoiceClient final : public ElevenLabsVoiceClient {
public:
    Result<std::vector<ElevenLabsVoiceInfo>> list_voices(std::string_view api_key) override;
    Result<VoiceTranscript> transcribe(std::string_view api_key, std::string_view mime_type,
                                       std::string_view audio) override;
    Result<VoiceAudioOutput> synthesize(std::string_view api_key, std::string_view voice_id,
                                        std::string_view text) override;
};

// One page of `GET /v2/voices`: its readable voices, and the next page's
// token when the page says there is more. Fails with the unreadable-list
// sentence.
struct VoicePage {
    std::vector<ElevenLabsVoiceInfo> voices;
    std::optional<std::string> next_page_token;
};
[[nodiscard]] Result<VoicePage> parse_voice_page(std::string_view body);
// Sorts by lower-cased name, then id, and drops an id equal to its neighbour's.
void sort_and_dedup(std::vector<ElevenLabsVoiceInfo>& voices);
// The transcript of a `POST /v1/speech-to-text` reply.
[[nodiscard]] Result<VoiceTranscript> parse_transcript(std::string_view body);

}  // namespace talix::voice::client
