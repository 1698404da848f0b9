// The worker thread's working state: the llama.cpp context on the loaded
// model, the chat template and a cache of up to four decoded prompt
// prefixes. Every decode uses sequence 0. Only the worker thread that
// created a session may use it.
#pragma once

#include <llama.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ruvek/local_engine/local_engine.h"

namespace talix::ruvek::local_engine::enabled {

inline constexpr std::size_t PREFIX_CACHE_ENTRIES = 4;
inline constexpr std::size_t PROMPT_BATCH = 512;
inline constexpr std::uint32_t CLASSIFY_MAX_TOKENS = 8;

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

    [[nodiscard]] Result<std::string> render(const std::vector<std::pair<std::string, std::string>>& messages,
                                             bool open_assistant) const;
    [[nodiscard]] Result<std::vector<llama_token>> tokenize(const std::string& text) const;
    [[nodiscard]] Result<std::vector<llama_token>> prefix_tokens(const LocalPrompt& prompt) const;
    [[nodiscard]] Result<bool> restore_prefix(const std::vector<llama_token>& tokens);
    [[nodiscard]] Result<void> remember_prefix(const std::vector<llama_token>& tokens);
    [[nodiscard]] Result<std::int32_t> decode(const std::vector<llama_token>& tokens, std::size_t start);
    [[nodiscard]] Result<PreparedPrompt> prepare(const LocalPrompt& prompt);
    [[nodiscard]] Result<DecodedText> decode_loop(std::size_t start, std::uint32_t max_tokens,
                                                  const std::optional<std::string>& grammar, const StopRule& stop,
                                                  const Sender<GenerateEvent>* events);
    [[nodiscard]] Result<std::string> classify(const LocalPrompt& prompt, const std::vector<std::string>& labels);
    [[nodiscard]] Result<void> warm(const LocalPrompt& prompt);

private:
    struct CachedPrefix {
        std::vector<llama_token> tokens;
        std::vector<std::uint8_t> state;
    };

    [[nodiscard]] Result<void> clear_sequence();

    llama_context* m_context;
    const llama_model* m_model;
    const llama_vocab* m_vocab;
    std::string m_chat_template;
    std::uint32_t m_n_ctx;
    std::deque<CachedPrefix> m_prefix_cache;
};

}  // namespace talix::ruvek::local_engine::enabled
