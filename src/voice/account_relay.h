// The account voice relay: the signed-in Corvantis account's voice roster,
// speech and transcription, served by the account service under
// "/api/v1/ondova/voice" with the account's bearer token (refreshed once
// after a 401, the same request sent again). Every step is fenced by the
// account authority, so a result is released only to the account that
// asked. Sentences never carry the token, a reply body or transport text.
// Keeps nothing between calls; each call blocks for up to two 60-second
// requests. Any thread; never call while holding the account transition lock
// (the token calls take it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "voice/authority.h"
#include "voice/types.h"

namespace talix::voice {
class VoiceCommandState;
}

namespace talix::voice::account_relay {

inline constexpr std::string_view RELAY_PATH = "/api/v1/ondova/voice";
inline constexpr std::size_t MAX_ROSTER_BYTES = 524'288;
inline constexpr std::size_t MAX_SPEECH_BYTES = 12'582'912;
inline constexpr std::size_t MAX_TRANSCRIPTION_BYTES = 131'072;
inline constexpr std::size_t MAX_TRANSCRIPT_CHARACTERS = 20'000;

// One finished exchange as the relay saw it: the transfer's outcome, the
// status, the kept body (at most the call's limit) and the reply's type.
struct RelayReply {
    bool transfer_ok = false;
    bool too_large = false;
    long status = 0;
    std::string body;
    std::string content_type;
};

// The roster document of the signed-in account.
[[nodiscard]] Result<json::Value> roster(VoiceCommandState& state);
// Speech in the roster voice named `voice_name` (ASCII case ignored).
[[nodiscard]] Result<VoiceAudioOutput> synthesize(VoiceCommandState& state,
                                                  const validation::ActiveAccountAuthority& authority,
                                                  std::string_view voice_name, std::string_view text);
// The transcript of one recording of type `mime_type`.
[[nodiscard]] Result<VoiceTranscript> transcribe(VoiceCommandState& state,
                                                 const validation::ActiveAccountAuthority& authority,
                                                 std::string_view mime_type, std::string_view audio);
// A transcription reply read: its text (as sent, at most 20,000 characters)
// and its optional language.
[[nodiscard]] Result<VoiceTranscript> parse_transcript(std::string_view reply);
// The roster's complete voices, in document order.
std::vector<ElevenLabsVoiceInfo> voices(const json::Value& roster);
// The reply's body when it was read whole within `limit`.
[[nodiscard]] Result<std::string> body(RelayReply reply, std::size_t limit);

}  // namespace talix::voice::account_relay
