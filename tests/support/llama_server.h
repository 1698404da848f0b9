// LlamaServer: the real llama.cpp llama-server on 127.0.0.1, serving a tiny
// one-layer model written at start by make_tiny_llama_gguf.py (Python's
// standard library only). It speaks the OpenAI chat completions API, streamed
// and not, and every reply runs to the token limit given at start. The owner
// creates and destroys it; accessors may be called from any thread.
#pragma once

#include "base/result.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace talix::test {

class LlamaServer {
public:
    // Whether this build has a llama-server to start.
    static bool available();

    // Writes the model for a context of `context` tokens, starts the server
    // with that context and `max_tokens` per reply and waits (bounded) until
    // /health answers 200. Retries with another port when the one picked was
    // taken meanwhile. A non-empty `alias` is the model name the server
    // reports in its replies.
    [[nodiscard]] static Result<std::unique_ptr<LlamaServer>> start(int max_tokens = 16, int context = 512,
                                                                    std::string alias = {});

    LlamaServer(const LlamaServer&) = delete;
    LlamaServer& operator=(const LlamaServer&) = delete;
    ~LlamaServer();

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>/v1": the OpenAI-style base URL.
    std::string base_url() const;
    std::filesystem::path log_file() const { return m_dir->path() / "llama-server.log"; }

    // Stops the server's process (SIGSTOP) and lets it go on (SIGCONT): while
    // it is stopped its socket still takes connections and requests, and
    // answers none, so a caller's request stays in flight until `resume`.
    [[nodiscard]] Result<void> pause();
    [[nodiscard]] Result<void> resume();
    // Kills the server at once (SIGKILL), as a crash would, and reaps it:
    // a reply in flight ends mid-stream. Any thread.
    [[nodiscard]] Result<void> kill_now();

private:
    LlamaServer() = default;
    [[nodiscard]] Result<void> launch(int max_tokens, int context, const std::string& alias);
    [[nodiscard]] Result<void> wait_until_healthy();

    std::optional<TempDir> m_dir;
    std::uint16_t m_port = 0;
    ChildProcess m_process;
};

}  // namespace talix::test
