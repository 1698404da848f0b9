#include "voice/agent.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace talix::voice {

Result<VoiceAgent> resolve_agent(const std::optional<std::string>& requested) {
    if (!requested) return VoiceAgent::Ruvek;
    const std::string_view id = unicode::trim_whitespace(*requested);
    if (id.empty()) return fail("Voice agent id must not be empty.");
    if (id == "agent.ruvek") return VoiceAgent::Ruvek;
    if (id == "agent.velmarr") return VoiceAgent::Velmarr;
    return fail(fmt::format("Voice agent \u2018{}\u2019 is not permitted on desktop voice routes.", unicode::first_scalars(id, 64)));
}

std::string_view agent_id(VoiceAgent agent) { return agent == VoiceAgent::Velmarr ? "agent.velmarr" : "agent.ruvek"; }

std::string_view own_local_voice_id(VoiceAgent agent) { return agent == VoiceAgent::Velmarr ? "velmarr" : "ruvek"; }

std::optional<std::string> premium_voice_name(VoiceAgent agent, const std::optional<std::string>& configured) {
    if (configured) {
        const std::string_view trimmed = unicode::trim_whitespace(*configured);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (agent == VoiceAgent::Velmarr) return std::string("Velmarr");
    return std::nullopt;
}

}  // namespace talix::voice

namespace talix::voice::routing {

VoiceRoute resolve_route(VoiceProvider selected, Direction direction, const VoiceProviderAvailability& a) {
    const bool stt = direction == Direction::stt;
    const bool local_ready = stt ? a.system_local_stt : a.system_local_tts;
    const bool openai_ready = stt ? a.openai_stt : a.openai_tts;
    const std::string_view kind = stt ? "transcription" : "speech";
    const std::string label(display_label(selected));
    VoiceRoute route;
    route.selected_provider = selected;
    route.effective_provider = selected;
    const auto active = [&] {
        route.available = true;
        route.message = label + " is active.";
    };
    const auto fall_back = [&] {
        route.available = true;
        route.fell_back = true;
        route.effective_provider = VoiceProvider::systemLocal;
        route.message = label + " is unavailable; using the system-local voice as a fallback.";
    };
    switch (selected) {
    case VoiceProvider::elevenLabs:
        if (a.elevenlabs) active();
        else if (local_ready) fall_back();
        else route.message = "ElevenLabs is selected but no verified API key is available in Vault.";
        break;
    case VoiceProvider::openAi:
        if (openai_ready) active();
        else if (local_ready) fall_back();
        else route.message = fmt::format("OpenAI {} is not available on desktop yet.", kind);
        break;
    case VoiceProvider::systemLocal:
        if (local_ready) active();
        else route.message = fmt::format("System-local {} is not available on this device.", kind);
        break;
    }
    return route;
}

VoiceRoutes resolve_routes(VoiceProvider stt, VoiceProvider tts, const VoiceProviderAvailability& availability) {
    return VoiceRoutes{resolve_route(stt, Direction::stt, availability), resolve_route(tts, Direction::tts, availability)};
}

}  // namespace talix::voice::routing
