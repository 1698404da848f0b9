// The loopback endpoint an isolation probe points a tool at: one HTTP/1.1
// listener on 127.0.0.1 (a port the system picks) whose capture thread waits
// at most 30 seconds for one request starting with the expected request line,
// keeps its JSON body, and answers every connection with the same 400 reply
// so nothing the tool sends is ever served. The prober owns the handle; the
// capture thread shares only the stop flag with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/result.h"

namespace talix::ruvek::runtime_provider {

inline constexpr std::string_view PROBE_REPLY =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
inline constexpr std::string_view CODEX_REQUEST_PREFIX = "POST /v1/responses ";
inline constexpr std::string_view CLAUDE_REQUEST_PREFIX = "POST /v1/messages";
// The real Claude Code sends its first request some 1-2 s after it starts on
// an idle machine and took 5-6 s (then past 8) with a build on the same
// cores: a tool that starts slowly is not a tool that leaks, so the wait is
// one a busy machine meets.
inline constexpr std::chrono::seconds PROBE_CAPTURE_LIMIT{30};
inline constexpr std::size_t PROBE_BODY_LIMIT = 4 * 1024 * 1024;

// What the bytes of one connection read so far amount to.
struct ProbeRequestVerdict {
    enum class Kind {
        incomplete,  // keep reading
        mismatch,    // not the expected request: answer 400, wait for another
        too_large,   // a body announced above 4 MiB: close without an answer, give up
        not_json,    // the whole body is there and is no JSON: answer, give up
        captured,    // the whole body is there: answer, keep it
    };
    Kind kind = Kind::incomplete;
    json::Value body;
    // While incomplete with a usable length: the bytes the whole request
    // takes, so the reader need not look again before it has them.
    std::size_t needed = 0;
};

// Judges the bytes received on one connection (the header block, the blank
// line, then Content-Length bytes of body). Prints the Codex lines for the
// Codex prefix. Pure otherwise; any thread.
[[nodiscard]] ProbeRequestVerdict inspect_probe_request(std::string_view received, std::string_view prefix);

class ProbeListener {
public:
    // "TALIX couldn't confirm <label> runs isolated; use Provider sign-in for
    // now" when the socket cannot be set up (Codex prints its line first).
    [[nodiscard]] static Result<std::unique_ptr<ProbeListener>> open(std::string_view runtime_id,
                                                                     std::string_view prefix);
    ~ProbeListener();
    ProbeListener(const ProbeListener&) = delete;
    ProbeListener& operator=(const ProbeListener&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return m_port; }
    [[nodiscard]] std::chrono::steady_clock::time_point deadline() const noexcept { return m_deadline; }
    // Whether the capture thread has ended (a body captured or given up).
    [[nodiscard]] bool finished() const;
    // Whether the capture thread holds a body (join() then returns it).
    [[nodiscard]] bool captured() const noexcept { return m_captured->load(); }
    // Asks the thread to end; it notices within about 100 ms.
    void stop() noexcept { m_stop->store(true); }
    // Stops and joins the thread; the captured body, if any. Once only.
    [[nodiscard]] std::optional<json::Value> join();

private:
    ProbeListener() = default;
    std::uint16_t m_port = 0;
    std::chrono::steady_clock::time_point m_deadline;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::shared_ptr<std::atomic<bool>> m_captured;
    std::future<std::optional<json::Value>> m_result;
    std::thread m_thread;
};

}  // namespace talix::ruvek::runtime_provider
