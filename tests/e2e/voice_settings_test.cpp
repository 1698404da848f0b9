// Voice in the real window against the local voice service stand-in
// (espeak-ng): Ruvek's card in Settings says local speech is active, read
// aloud through the window's bridge gives the stand-in's WAV, and once the
// stand-in is stopped the card says local speech is not available.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"
#include "support/build_tree.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace talix::e2e {
namespace voice_settings_test {

class VoiceSettingsWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this]() -> Result<std::vector<std::pair<std::string, std::string>>> {
            m_tree.emplace(TRY(test::TempDir::create("talix-voice-e2e")));
            const auto folder = m_tree->path();
            std::ofstream(folder / "health.json")
                << R"({"engine":"espeak","tts":{"ready":true,"voices":[{"id":"ruvek"},{"id":"velmarr"}]}})";
            std::ofstream(folder / "script.json") << "{}";
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
            test::SpawnOptions spawn;
            spawn.argv = {"/usr/bin/python3", test::in_source_tree("tests/voice/voice_service_standin.py"),
                          (folder / "health.json").string(), (folder / "script.json").string(),
                          (folder / "requests.log").string()};
            spawn.stdout_fd = fds[1];
            auto child = test::ChildProcess::spawn(spawn);
            ::close(fds[1]);
            std::string port;
            char c = 0;
            while (child && ::read(fds[0], &c, 1) == 1 && c != '\n') port.push_back(c);
            ::close(fds[0]);
            if (!child) return fail(child.error());
            m_service = std::move(*child);
            if (port.empty()) return fail("the voice service stand-in did not start");
            return std::vector<std::pair<std::string, std::string>>{
                {"TALIX_VOICE_SERVICE_URL", "http://127.0.0.1:" + port}};
        };
    }
    ::testing::AssertionResult done(const Result<void>& step) {
        if (step) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure(step.error());
    }

    std::optional<test::TempDir> m_tree;
    test::ChildProcess m_service;
};

TEST_F(VoiceSettingsWindowTest, RuvekSpeaksLocallyUntilTheServiceStops) {
    const std::string speech = "[data-agent='agent.ruvek'] .voice-tts-route";
    ASSERT_TRUE(done(click("#nav-settings")));
    ASSERT_TRUE(done(wait_until("Ruvek's speech route", [&]() -> Result<bool> {
        const auto shown = TRY(texts(speech));
        return !shown.empty() && shown[0] == "System local is active.";
    })));
    screenshot("voice-settings");

    auto spoken = invoke("synthesize_voice_audio", {{"input", {{"text", "Hello from Ruvek."}, {"contentKind", "finalReply"}}}});
    ASSERT_TRUE(spoken) << failure(spoken.error());
    ASSERT_TRUE((*spoken)["audioBytes"].is_array());
    std::string head;
    for (std::size_t i = 0; i < 4; ++i) head.push_back(static_cast<char>((*spoken)["audioBytes"][i].get<int>()));
    EXPECT_EQ(head, "RIFF");
    EXPECT_EQ((*spoken)["mimeType"], "audio/wav");

    m_service.stop();
    // The card reads the status each time the area opens; the health of the
    // stopped service shows once the cached one has aged out.
    ASSERT_TRUE(done(wait_until("speech reported unavailable", [&]() -> Result<bool> {
        TRY(click("#nav-workspace"));
        TRY(click("#nav-settings"));
        const auto shown = TRY(texts(speech));
        return !shown.empty() && shown[0] == "System-local speech is not available on this device.";
    })));
}

}  // namespace voice_settings_test
}  // namespace talix::e2e
