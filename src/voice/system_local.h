// The local voice service on this computer's loopback interface: its base
// address, the bounded HTTP exchange with it, the health document and the
// process-wide 3-second health cache, the local roster of an agent, and the
// listening records passed to the interface unchanged. The cache lock is held
// only to read or replace its entry, never across a request; it sits below
// every other lock (nothing is taken while holding it). Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "voice/agent.h"
#include "voice/types.h"

namespace talix::voice::system_local {

struct LocalVoice {
    std::string id;
    std::string name;
    std::string engine;
    float speed = 1.05F;
    bool provisional = false;
};

struct LocalServiceHealth {
    std::string engine = "unknown";
    std::string stt_model;
    std::vector<LocalVoice> voices;
    bool tts_ready = false;
    bool stt_ready = false;
    bool acks_ready = false;
    bool listen_ready = false;

    // The first voice whose id, else whose name, equals the trimmed request
    // ignoring ASCII case; none for a blank request.
    [[nodiscard]] std::optional<LocalVoice> voice(std::string_view requested) const;
};

// Reads a health document; none when the body is not JSON. Odd members take
// their defaults and bad voice elements are skipped; it never fails otherwise.
std::optional<LocalServiceHealth> parse_health(std::string_view body);

struct LocalListenSession {
    std::string session_id;
    std::string keyword;
    std::uint32_t sample_rate = 0;
    std::string final_pass;
};
const dispatcher::RecordTable& record_table(const LocalListenSession*);

struct LocalListenEvent {
    std::string type;
    double t = 0;
    std::optional<std::string> text;
    std::optional<bool> accepted;
    std::optional<std::string> state;
    std::optional<std::string> source;
    std::optional<std::string> keyword;
};
const dispatcher::RecordTable& record_table(const LocalListenEvent*);

struct LocalListenFrameResult {
    std::vector<LocalListenEvent> events;
    std::string state;
};
const dispatcher::RecordTable& record_table(const LocalListenFrameResult*);

// Strict reads of the listening replies: an object, `sessionId` and every
// event's `type` present, every present field of its own JSON type.
[[nodiscard]] Result<LocalListenSession> parse_listen_session(std::string_view body);
[[nodiscard]] Result<LocalListenFrameResult> parse_listen_frames(std::string_view body);

// TALIX_VOICE_SERVICE_URL trimmed, or http://127.0.0.1:8799; trailing "/"
// removed.
std::string service_url();

// Whether a base address names this computer's loopback interface over
// http or https; any other base is treated as a service that does not answer.
bool is_local_base(std::string_view base);

// One exchange with the local service.
struct LocalRequest {
    std::string method = "GET";
    std::string path;  // appended to the base, starting with "/"
    std::string body;
    std::vector<std::string> headers;  // "Name: value"
    std::chrono::milliseconds timeout{1500};
    std::size_t max_reply_bytes = 1024 * 1024;
};

struct LocalReply {
    long status = 0;
    std::string content_type;
    std::string body;
};

// Why an exchange gave no reply. `unanswered` covers a base that does not
// name this computer's loopback interface (the recording must never leave
// the computer), a refused connection and the time-out; `too_large` a reply
// past its cap; `unprepared` a client libcurl could not set up.
enum class LocalFailure { unprepared, unanswered, too_large, interrupted };

// Sends the request to the base address through no proxy, following no
// redirect. Thread-safe; blocks up to the time-out.
[[nodiscard]] std::expected<LocalReply, LocalFailure> exchange(const LocalRequest& request);

// The 3-second cache of the health, failures included. A stale or empty
// entry is fetched again without the lock held; a poisoned lock is bypassed
// (fetched, not stored). The entry remembers the base address it was read
// from: the base is read afresh on every call, and a health of another base
// is not this service's.
class HealthCache {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Fetch = std::function<std::optional<LocalServiceHealth>()>;
    HealthCache(Clock clock, Fetch fetch) : m_clock(std::move(clock)), m_fetch(std::move(fetch)) {}

    std::optional<LocalServiceHealth> get(std::string_view base);
    // For tests of a broken cache.
    PoisonableMutex& mutex() { return m_mutex; }

private:
    struct Entry {
        std::chrono::steady_clock::time_point stored_at;
        std::string base;
        std::optional<LocalServiceHealth> health;
    };
    Clock m_clock;
    Fetch m_fetch;
    PoisonableMutex m_mutex;
    std::optional<Entry> m_entry;  // guarded by m_mutex
};

// GET <base>/health with a 1.5 s time-out, uncached.
std::optional<LocalServiceHealth> fetch_health();
// The process-wide cached health (a copy the caller owns).
std::optional<LocalServiceHealth> service_health();
// True only when the flag is set and the health says speech-to-text is ready.
bool stt_available(bool flag);

// A health is present, speech is ready and the agent's own voice is offered.
bool tts_available(VoiceAgent agent);
// "faster-whisper/<model>" when stt_available(flag); none otherwise.
std::optional<std::string> stt_model_label(bool flag);

// The largest audio the desktop plays (the same 12 MiB as a recording).
inline constexpr std::size_t MAX_PLAYBACK_BYTES = 12'582'912;
// Packages local audio as a systemLocal VoiceAudioOutput.
[[nodiscard]] Result<VoiceAudioOutput> local_output(std::string audio, std::string_view voice_id, std::string_view engine);
// The "/speak" body: {"speed":<widened f32>,"text":...,"voice_id":...}.
std::string speak_body(const LocalVoice& voice, std::string_view text);
// Speech through the local service with the agent's voice (or the
// requested one when the service offers it). Blocks up to 120 s.
[[nodiscard]] Result<VoiceAudioOutput> synthesize_as(std::string_view text, VoiceAgent agent,
                                                     const std::optional<std::string>& requested_voice);

// The agent's local voices, its own voice first, as roster entries; empty
// without health or when the service cannot speak.
std::vector<ElevenLabsVoiceInfo> roster(VoiceAgent agent, const std::optional<LocalServiceHealth>& health);

// The trimmed id when it is 1 to 32 ASCII letters or digits.
[[nodiscard]] Result<std::string> valid_session_id(std::string_view id);

// The voice found for the request, else the agent's own, else none.
std::optional<LocalVoice> resolve_local_voice(VoiceAgent agent, const std::optional<std::string>& requested,
                                              const LocalServiceHealth& health);

}  // namespace talix::voice::system_local
