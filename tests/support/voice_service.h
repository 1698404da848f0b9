// LocalVoiceService: the local voice service stand-in
// (tests/voice/voice_service_standin.py) on an ephemeral loopback port, with
// its health reply, its per-path script and its request log in a folder of
// the caller's. Stopped (SIGTERM, grace, SIGKILL) when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "support/child_process.h"

namespace talix::test {

// A health reply with speech ready for both agents' voices and listening ready.
inline constexpr std::string_view SPEAKING_VOICE_HEALTH =
    R"({"engine":"espeak","tts":{"ready":true,"voices":[{"id":"ruvek"},{"id":"velmarr"}]},"listen":{"ready":true}})";

class LocalVoiceService {
public:
    // Writes `health` and an empty script into `folder` and starts the stand-in.
    [[nodiscard]] static Result<LocalVoiceService> start(const std::filesystem::path& folder, std::string_view health);

    // "http://127.0.0.1:<port>", without a trailing "/".
    [[nodiscard]] const std::string& url() const { return m_url; }
    // Replaces the script (per-path statuses, slow, empty or oversized replies).
    void script(std::string_view json) const;
    // Every request so far, one JSON line each.
    [[nodiscard]] std::string log() const;
    void stop() { m_child.stop(); }

private:
    ChildProcess m_child;
    std::filesystem::path m_health, m_script, m_log;
    std::string m_url;
};

}  // namespace talix::test
