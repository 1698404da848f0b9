// The two voiced agents and how a request's agent id resolves to one, and
// the routes: from the provider an agent's settings chose and what can serve
// right now to the provider that really serves, with the sentence for the
// user. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "voice/types.h"

namespace talix::voice {

enum class VoiceAgent { Ruvek, Velmarr };

// No id means Ruvek. Fails with the refusal sentence for an empty or unknown id.
[[nodiscard]] Result<VoiceAgent> resolve_agent(const std::optional<std::string>& agent_id);
// "agent.ruvek" or "agent.velmarr".
std::string_view agent_id(VoiceAgent agent);
// The agent's own voice id on the local service: "ruvek" or "velmarr".
std::string_view own_local_voice_id(VoiceAgent agent);
// The configured name when it is not blank; Velmarr's persona voice otherwise.
std::optional<std::string> premium_voice_name(VoiceAgent agent, const std::optional<std::string>& configured);

}  // namespace talix::voice

namespace talix::voice::routing {

enum class Direction { stt, tts };

struct VoiceProviderAvailability {
    bool elevenlabs = false;
    bool openai_stt = false;
    bool openai_tts = false;
    bool system_local_tts = false;
    bool system_local_stt = false;
};

struct VoiceRoute {
    std::string message;
    bool available = false;
    bool fell_back = false;
    VoiceProvider selected_provider = VoiceProvider::elevenLabs;
    VoiceProvider effective_provider = VoiceProvider::elevenLabs;
};

struct VoiceRoutes {
    VoiceRoute stt;
    VoiceRoute tts;
};

VoiceRoute resolve_route(VoiceProvider selected, Direction direction, const VoiceProviderAvailability& availability);
VoiceRoutes resolve_routes(VoiceProvider stt, VoiceProvider tts, const VoiceProviderAvailability& availability);

}  // namespace talix::voice::routing
