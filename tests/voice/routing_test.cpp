// Agent resolution and the route table: every selection against what is
// available, with the exact sentences.
#include <gtest/gtest.h>

#include "voice/agent.h"

namespace talix::voice {
namespace routing_test {

TEST(VoiceAgents, ResolveIdsAndRefusals) {
    EXPECT_EQ(*resolve_agent(std::nullopt), VoiceAgent::Ruvek);
    EXPECT_EQ(*resolve_agent(std::string(" agent.velmarr\t")), VoiceAgent::Velmarr);
    struct Case {
        std::string id;
        std::string sentence;
    };
    const std::string seventy(70, 'x');
    const std::string accented = std::string(70, 'a') + "\xC3\xA9";
    const std::string sixty_three_then_accent = std::string(63, 'a') + "\xC3\xA9\xC3\xA9";
    const Case cases[] = {
        {"", "Voice agent id must not be empty."},
        {"  ", "Voice agent id must not be empty."},
        {"Agent.Velmarr", "Voice agent \u2018Agent.Velmarr\u2019 is not permitted on desktop voice routes."},
        {seventy, "Voice agent \u2018" + std::string(64, 'x') + "\u2019 is not permitted on desktop voice routes."},
        // Cut by characters, never inside one.
        {sixty_three_then_accent,
         "Voice agent \u2018" + std::string(63, 'a') + "\xC3\xA9\u2019 is not permitted on desktop voice routes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto resolved = resolve_agent(c.id);
        ASSERT_FALSE(resolved);
        EXPECT_EQ(resolved.error(), c.sentence);
    }
}

TEST(VoiceAgents, PremiumVoiceNames) {
    EXPECT_EQ(premium_voice_name(VoiceAgent::Velmarr, std::string("   ")), "Velmarr");
    EXPECT_EQ(premium_voice_name(VoiceAgent::Ruvek, std::string("   ")), std::nullopt);
    EXPECT_EQ(premium_voice_name(VoiceAgent::Ruvek, std::string(" Nova ")), "Nova");
    EXPECT_EQ(premium_voice_name(VoiceAgent::Velmarr, std::nullopt), "Velmarr");
}

TEST(VoiceRoutes, TableOfSelectionsAndAvailability) {
    using routing::Direction;
    using routing::VoiceProviderAvailability;
    struct Case {
        VoiceProvider selected;
        Direction direction;
        VoiceProviderAvailability availability;
        bool available;
        bool fell_back;
        VoiceProvider effective;
        std::string_view message;
    };
    const VoiceProviderAvailability nothing{};
    const VoiceProviderAvailability key_only{.elevenlabs = true};
    const VoiceProviderAvailability local_tts{.system_local_tts = true};
    const VoiceProviderAvailability local_stt{.system_local_stt = true};
    const Case cases[] = {
        {VoiceProvider::elevenLabs, Direction::tts, key_only, true, false, VoiceProvider::elevenLabs,
         "ElevenLabs is active."},
        {VoiceProvider::elevenLabs, Direction::tts, local_tts, true, true, VoiceProvider::systemLocal,
         "ElevenLabs is unavailable; using the system-local voice as a fallback."},
        {VoiceProvider::elevenLabs, Direction::stt, local_tts, false, false, VoiceProvider::elevenLabs,
         "ElevenLabs is selected but no verified API key is available in Vault."},
        {VoiceProvider::openAi, Direction::stt, local_stt, true, true, VoiceProvider::systemLocal,
         "OpenAI is unavailable; using the system-local voice as a fallback."},
        {VoiceProvider::openAi, Direction::stt, key_only, false, false, VoiceProvider::openAi,
         "OpenAI transcription is not available on desktop yet."},
        {VoiceProvider::openAi, Direction::tts, nothing, false, false, VoiceProvider::openAi,
         "OpenAI speech is not available on desktop yet."},
        {VoiceProvider::systemLocal, Direction::tts, local_tts, true, false, VoiceProvider::systemLocal,
         "System local is active."},
        {VoiceProvider::systemLocal, Direction::tts, local_stt, false, false, VoiceProvider::systemLocal,
         "System-local speech is not available on this device."},
        {VoiceProvider::systemLocal, Direction::stt, key_only, false, false, VoiceProvider::systemLocal,
         "System-local transcription is not available on this device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message));
        const auto route = routing::resolve_route(c.selected, c.direction, c.availability);
        EXPECT_EQ(route.available, c.available);
        EXPECT_EQ(route.fell_back, c.fell_back);
        EXPECT_EQ(route.selected_provider, c.selected);
        EXPECT_EQ(route.effective_provider, c.effective);
        EXPECT_EQ(route.message, c.message);
    }
    // The two directions are independent.
    const auto routes = routing::resolve_routes(VoiceProvider::elevenLabs, VoiceProvider::elevenLabs,
                                                VoiceProviderAvailability{.system_local_tts = true});
    EXPECT_FALSE(routes.stt.available);
    EXPECT_TRUE(routes.tts.fell_back);
}

}  // namespace routing_test
}  // namespace talix::voice
