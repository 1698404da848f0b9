// The worker thread's working state: the llama.cpp context on the loaded
// model, the chat template, a cache of up to four decoded prompt prefixes,
// the tokens sequence 0 holds now (the last conversation: its prompt and the
// reply decoded after it) and, for models whose memory cannot be cut back to
// a shorter prefix, the saved state at the end of the last prompt. Every
// decode uses sequence 0. Only the worker thread that created a session may
// use it.
#pragma once


#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ruvek/local_engine/llama_runtime.h"
#include "ruvek/local_engine/local_engine.h"

namespace talix::ruvek::local_engine::enabled {

inline constexpr std::size_t PREFIX_CACHE_ENTRIES = 4;
inline constexpr std::size_t PROMPT_BATCH = 512;
inline constexpr std::uint32_t CLASSIFY_MAX_TOKENS = 8;
// The saved state at the end of the last prompt is kept only up to this
// size; a longer conversation falls back to the cached prefixes.
inline constexpr std::size_t TURN_STATE_LIMIT_BYTES = std::size_t{256} << 20;
inline constexpr std::string_view CANCELLED_SENTENCE = "The local model request was cancelled.";

struct PreparedPrompt {
    std::vector<llama_token> tokens;
    std::size_t token_count = 0;
    std::size_t prefix_len = 0;
    std::int32_t logits_index = 0;
};

struct DecodedText {
    std::string text;
    std::uint32_t count = 0;
    std::uint64_t first_token_ms = 0;
};

// "root ::= \"a\" | \"b\"\n", with backslashes and double quotes escaped.
std::string label_grammar(const std::vector<std::string>& labels);

class Session {
public:
    // Takes ownership of `context`; `model` must outlive the session.
    Session(llama_context* context, const llama_model* model, std::string chat_template);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    std::uint32_t n_ctx() const { return m_n_ctx; }
    std::size_t cached_prefixes() const { return m_prefix_cache.size(); }
    // The tokens sequence 0 holds, in order from position 0.
    const std::vector<llama_token>& live_tokens() const { return m_live; }

    [[nodiscard]] Result<std::string> render(const std::vector<std::pair<std::string, std::string>>& messages,
                                             bool open_assistant) const;
    [[nodiscard]] Result<std::vector<llama_token>> tokenize(const std::string& text) const;
    [[nodiscard]] Result<std::vector<llama_token>> prefix_tokens(const LocalPrompt& prompt) const;
    [[nodiscard]] Result<bool> restore_prefix(const std::vector<llama_token>& tokens);
    [[nodiscard]] Result<void> remember_prefix(const std::vector<llama_token>& tokens);
    // A set `cancelled` flag ends the work at the next batch (decode,
    // prepare: with CANCELLED_SENTENCE) or token (decode_loop: with the text
    // generated so far).
    [[nodiscard]] Result<std::int32_t> decode(const std::vector<llama_token>& tokens, std::size_t start,
                                              const std::atomic<bool>* cancelled = nullptr);
    // Decodes the prompt, reusing what sequence 0, the saved last prompt or
    // a cached prefix already holds. A `conversation` prompt (a generation)
    // is saved as the last prompt where the memory cannot be cut back.
    [[nodiscard]] Result<PreparedPrompt> prepare(const LocalPrompt& prompt, bool conversation = false,
                                                 const std::atomic<bool>* cancelled = nullptr);
    [[nodiscard]] Result<DecodedText> decode_loop(std::size_t start, std::uint32_t max_tokens,
                                                  const std::optional<std::string>& grammar, const StopRule& stop,
                                                  const Sender<GenerateEvent>* events,
                                                  const std::atomic<bool>* cancelled = nullptr,
                                                  const Sampling& sampling = {});
    [[nodiscard]] Result<std::string> classify(const LocalPrompt& prompt, const std::vector<std::string>& labels);
    [[nodiscard]] Result<void> warm(const LocalPrompt& prompt);

private:
    struct CachedPrefix {
        std::vector<llama_token> tokens;
        std::vector<std::uint8_t> state;
    };

    [[nodiscard]] Result<void> clear_sequence();
    // How many leading tokens of `tokens` sequence 0 already holds and keeps
    // (cutting it back to them where the memory allows); none when it cannot
    // be used. Always leaves at least one token of `tokens` to decode.
    [[nodiscard]] std::optional<std::size_t> continue_live(const std::vector<llama_token>& tokens);
    // The saved end of the last prompt, restored when it is a proper prefix
    // of `tokens`; its length, or none.
    [[nodiscard]] Result<std::optional<std::size_t>> restore_turn(const std::vector<llama_token>& tokens);
    void save_turn(const std::vector<llama_token>& tokens);

    llama_context* m_context;
    const llama_model* m_model;
    const llama_vocab* m_vocab;
    std::string m_chat_template;
    std::uint32_t m_n_ctx;
    std::deque<CachedPrefix> m_prefix_cache;
    // Cleared whenever the memory's contents are unknown (a failed decode).
    std::vector<llama_token> m_live;
    // Whether sequence 0 can be cut back to a prefix (attention-only memory).
    bool m_can_cut;
    std::optional<CachedPrefix> m_turn;
};

}  // namespace talix::ruvek::local_engine::enabled
