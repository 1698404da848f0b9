#include "ruvek/local_engine/session.h"

#include <algorithm>
#include <cstring>

#include "base/unicode.h"

namespace talix::ruvek::local_engine::enabled {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct SamplerFree {
    void operator()(llama_sampler* sampler) const { llama().llama_sampler_free(sampler); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;

// A batch of `capacity` tokens in sequence 0.
class Batch {
public:
    explicit Batch(std::int32_t capacity) : m_batch(llama().llama_batch_init(capacity, 0, 1)), m_capacity(capacity) {}
    ~Batch() { llama().llama_batch_free(m_batch); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void clear() { m_batch.n_tokens = 0; }
    bool add(llama_token token, llama_pos pos, bool logits) {
        if (m_batch.n_tokens >= m_capacity) return false;
        const auto i = m_batch.n_tokens;
        m_batch.token[i] = token;
        m_batch.pos[i] = pos;
        m_batch.n_seq_id[i] = 1;
        m_batch.seq_id[i][0] = 0;
        m_batch.logits[i] = logits ? 1 : 0;
        ++m_batch.n_tokens;
        return true;
    }
    llama_batch& get() { return m_batch; }

private:
    llama_batch m_batch;
    std::int32_t m_capacity;
};

// Length of the longest prefix of `bytes` that is whole, valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes) {
    if (unicode::is_valid_utf8(bytes)) return bytes.size();
    // An incomplete character can only be the last 1 to 3 bytes.
    for (std::size_t cut = 1; cut <= 3 && cut <= bytes.size(); ++cut) {
        if (unicode::is_valid_utf8(bytes.substr(0, bytes.size() - cut))) return bytes.size() - cut;
    }
    // Ill-formed in the middle: hand out what is valid up to the first fault.
    std::size_t good = 0;
    while (good < bytes.size()) {
        std::size_t length = 0;
        const char32_t c = unicode::decode_at(bytes, good, length);
        if (c == U'\uFFFD' && !unicode::is_valid_utf8(bytes.substr(good, length))) break;
        good += length;
    }
    return good;
}

std::string decode_error(std::int32_t code) {
    switch (code) {
        case 1: return "no memory slot was free for the batch";
        case 2: return "the computation was aborted";
        case -1: return "the batch was invalid";
        default: return "llama_decode returned " + std::to_string(code);
    }
}

}  // namespace


std::string label_grammar(const std::vector<std::string>& labels) {
    std::string out = "root ::= ";
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += " | ";
        out += '"';
        for (char c : labels[i]) {
            if (c == '\\')
                out += "\\\\";
            else if (c == '"')
                out += "\\\"";
            else
                out += c;
        }
        out += '"';
    }
    out += '\n';
    return out;
}

Session::Session(llama_context* context, const llama_model* model, std::string chat_template)
    : m_context(context),
      m_model(model),
      m_vocab(llama().llama_model_get_vocab(model)),
      m_chat_template(std::move(chat_template)),
      m_n_ctx(llama().llama_n_ctx(context)),
      m_can_cut(!llama().llama_model_is_recurrent(model) && !llama().llama_model_is_hybrid(model)) {}

Session::~Session() { llama().llama_free(m_context); }

Result<std::string> Session::render(const std::vector<std::pair<std::string, std::string>>& messages,
                                    bool open_assistant) const {
    std::vector<llama_chat_message> chat;
    chat.reserve(messages.size());
    std::size_t total = 0;
    for (const auto& [role, content] : messages) {
        if (role.find('\0') != std::string::npos || content.find('\0') != std::string::npos)
            return fail("A local model message could not be encoded.");
        chat.push_back({role.c_str(), content.c_str()});
        total += role.size() + content.size();
    }
    std::string buf(std::max<std::size_t>(2 * total + 256, 1024), '\0');
    auto apply = [&] {
        return llama().llama_chat_apply_template(m_chat_template.c_str(), chat.data(), chat.size(), open_assistant,
                                         buf.data(), static_cast<std::int32_t>(buf.size()));
    };
    std::int32_t n = apply();
    if (n > static_cast<std::int32_t>(buf.size())) {
        buf.resize(static_cast<std::size_t>(n));
        n = apply();
    }
    if (n < 0) return fail("The local model chat template could not be applied.");
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

Result<std::vector<llama_token>> Session::tokenize(const std::string& text) const {
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 2))
        return fail("The local model could not tokenize the prompt.");
    const auto len = static_cast<std::int32_t>(text.size());
    std::vector<llama_token> tokens(text.size() + 8);
    std::int32_t n = llama().llama_tokenize(m_vocab, text.data(), len, tokens.data(),
                                    static_cast<std::int32_t>(tokens.size()), false, true);
    if (n < 0 && n != INT32_MIN) {
        tokens.resize(static_cast<std::size_t>(-n));
        n = llama().llama_tokenize(m_vocab, text.data(), len, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                           false, true);
    }
    if (n < 0) return fail("The local model could not tokenize the prompt.");
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
}

Result<std::vector<llama_token>> Session::prefix_tokens(const LocalPrompt& prompt) const {
    if (prompt.prefix_messages == 0) return std::vector<llama_token>{};
    const auto n = std::min(prompt.prefix_messages, prompt.messages.size());
    std::vector<std::pair<std::string, std::string>> head(prompt.messages.begin(),
                                                          prompt.messages.begin() + static_cast<std::ptrdiff_t>(n));
    auto text = TRY(render(head, false));
    return tokenize(text);
}

Result<void> Session::clear_sequence() {
    m_live.clear();
    if (!llama().llama_memory_seq_rm(llama().llama_get_memory(m_context), 0, -1, -1))
        return fail("The local model cache could not be cleared.");
    return {};
}

std::optional<std::size_t> Session::continue_live(const std::vector<llama_token>& tokens) {
    const auto live_end = std::mismatch(m_live.begin(), m_live.end(), tokens.begin(), tokens.end()).first;
    // The last token is always decoded again: its logits start the reply.
    const std::size_t common =
        std::min(static_cast<std::size_t>(live_end - m_live.begin()), tokens.empty() ? 0 : tokens.size() - 1);
    if (common == 0) return std::nullopt;
    if (common < m_live.size()) {
        if (!m_can_cut) return std::nullopt;
        if (!llama().llama_memory_seq_rm(llama().llama_get_memory(m_context), 0, static_cast<llama_pos>(common), -1)) {
            m_live.clear();
            return std::nullopt;
        }
        m_live.resize(common);
    }
    return common;
}

Result<std::optional<std::size_t>> Session::restore_turn(const std::vector<llama_token>& tokens) {
    if (!m_turn || m_turn->tokens.size() >= tokens.size() ||
        !std::equal(m_turn->tokens.begin(), m_turn->tokens.end(), tokens.begin()))
        return std::optional<std::size_t>();
    TRY(clear_sequence());
    const auto taken = llama().llama_state_seq_set_data(m_context, m_turn->state.data(), m_turn->state.size(), 0);
    if (taken != m_turn->state.size()) return fail("The local model conversation state could not be restored.");
    m_live = m_turn->tokens;
    return std::optional<std::size_t>(m_turn->tokens.size());
}

// Only where the memory cannot be cut back: elsewhere the live sequence is
// cut to the common prefix instead, at no cost.
void Session::save_turn(const std::vector<llama_token>& tokens) {
    if (m_can_cut) return;
    const auto size = llama().llama_state_seq_get_size(m_context, 0);
    if (size == 0 || size > TURN_STATE_LIMIT_BYTES) {
        m_turn.reset();
        return;
    }
    CachedPrefix saved{tokens, {}};
    if (m_turn && m_turn->state.capacity() >= size) saved.state = std::move(m_turn->state);
    saved.state.resize(size);
    if (llama().llama_state_seq_get_data(m_context, saved.state.data(), saved.state.size(), 0) != size) {
        m_turn.reset();
        return;
    }
    m_turn = std::move(saved);
}

// The hybrid memory of recurrent models refuses a partial removal of a
// sequence, so a cached prefix is restored as the whole saved state of
// sequence 0, never by truncating a longer sequence.
Result<bool> Session::restore_prefix(const std::vector<llama_token>& tokens) {
    auto entry = std::find_if(m_prefix_cache.begin(), m_prefix_cache.end(),
                              [&](const CachedPrefix& e) { return e.tokens == tokens; });
    if (entry == m_prefix_cache.end()) return false;
    TRY(clear_sequence());
    const auto taken = llama().llama_state_seq_set_data(m_context, entry->state.data(), entry->state.size(), 0);
    if (taken != entry->state.size()) return fail("The local model prefix state could not be restored.");
    m_live = tokens;
    return true;
}

Result<void> Session::remember_prefix(const std::vector<llama_token>& tokens) {
    const auto size = llama().llama_state_seq_get_size(m_context, 0);
    std::vector<std::uint8_t> state(size);
    if (llama().llama_state_seq_get_data(m_context, state.data(), state.size(), 0) != size)
        return fail("The local model prefix state could not be saved.");
    auto entry = std::find_if(m_prefix_cache.begin(), m_prefix_cache.end(),
                              [&](const CachedPrefix& e) { return e.tokens == tokens; });
    if (entry != m_prefix_cache.end()) {
        entry->state = std::move(state);
        return {};
    }
    if (m_prefix_cache.size() >= PREFIX_CACHE_ENTRIES) m_prefix_cache.pop_front();
    m_prefix_cache.push_back({tokens, std::move(state)});
    return {};
}

Result<std::int32_t> Session::decode(const std::vector<llama_token>& tokens, std::size_t start,
                                     const std::atomic<bool>* cancelled) {
    if (start >= tokens.size()) return 0;
    // The caller has sequence 0 holding exactly tokens[0, start); what it
    // holds afterwards is known only once every batch went in.
    m_live.clear();
    Batch batch(static_cast<std::int32_t>(PROMPT_BATCH));
    std::int32_t last_index = 0;
    for (std::size_t begin = start; begin < tokens.size(); begin += PROMPT_BATCH) {
        if (cancelled && cancelled->load()) return fail(std::string(CANCELLED_SENTENCE));
        const auto end = std::min(tokens.size(), begin + PROMPT_BATCH);
        batch.clear();
        for (std::size_t i = begin; i < end; ++i) {
            if (!batch.add(tokens[i], static_cast<llama_pos>(i), i + 1 == tokens.size()))
                return fail("The local model batch overflowed.");
        }
        last_index = static_cast<std::int32_t>(end - begin - 1);
        if (const auto rc = llama().llama_decode(m_context, batch.get()); rc != 0)
            return fail("The local model failed to read the prompt: " + decode_error(rc));
    }
    m_live = tokens;
    return last_index;
}

Result<PreparedPrompt> Session::prepare(const LocalPrompt& prompt, bool conversation,
                                        const std::atomic<bool>* cancelled) {
    PreparedPrompt out;
    out.tokens = TRY(tokenize(TRY(render(prompt.messages, true))));
    out.token_count = out.tokens.size();
    if (out.tokens.empty()) return fail("The local model was given an empty prompt.");
    if (out.token_count >= m_n_ctx) return fail("That conversation is longer than the built-in model's context window.");

    auto prefix = TRY(prefix_tokens(prompt));
    const bool usable = !prefix.empty() && prefix.size() < out.tokens.size() &&
                        std::equal(prefix.begin(), prefix.end(), out.tokens.begin());
    // A later turn of the conversation in sequence 0 (or of the last prompt
    // saved) decodes only what follows the tokens it shares with it; an
    // earlier message edited or a reply retried shares less, and anything
    // shorter than the cached prefix takes the prefix path below.
    const std::size_t worth = usable ? prefix.size() : 1;
    std::optional<std::size_t> reused = continue_live(out.tokens);
    if (!reused || *reused < worth) {
        reused.reset();
        if (m_turn && m_turn->tokens.size() >= worth) reused = TRY(restore_turn(out.tokens));
    }
    if (reused) {
        out.logits_index = TRY(decode(out.tokens, *reused, cancelled));
        out.prefix_len = *reused;
        if (conversation) save_turn(out.tokens);
        return out;
    }
    if (usable && TRY(restore_prefix(prefix))) {
        out.logits_index = TRY(decode(out.tokens, prefix.size(), cancelled));
        out.prefix_len = prefix.size();
        if (conversation) save_turn(out.tokens);
        return out;
    }
    TRY(clear_sequence());
    if (usable) {
        TRY(decode(prefix, 0, cancelled));
        TRY(remember_prefix(prefix));
        out.logits_index = TRY(decode(out.tokens, prefix.size(), cancelled));
        out.prefix_len = prefix.size();
    } else {
        out.logits_index = TRY(decode(out.tokens, 0, cancelled));
    }
    if (conversation) save_turn(out.tokens);
    return out;
}

Result<DecodedText> Session::decode_loop(std::size_t start, std::uint32_t max_tokens,
                                         const std::optional<std::string>& grammar, const StopRule& stop,
                                         const Sender<GenerateEvent>* events, const std::atomic<bool>* cancelled,
                                         const Sampling& sampling) {
    if (grammar && stop.is_never()) return fail("A grammar-constrained request must say when it is finished.");
    const auto started = Clock::now();

    SamplerPtr chain(llama().llama_sampler_chain_init(llama().llama_sampler_chain_default_params()));
    if (grammar) {
        llama_sampler* g = llama().llama_sampler_init_grammar(m_vocab, grammar->c_str(), "root");
        if (!g) return fail("The local model grammar could not be compiled: the grammar parser refused it");
        llama().llama_sampler_chain_add(chain.get(), g);
    }
    if (sampling.greedy()) {
        llama().llama_sampler_chain_add(chain.get(), llama().llama_sampler_init_greedy());
    } else {
        if (sampling.top_p && *sampling.top_p < 1.0)
            llama().llama_sampler_chain_add(chain.get(),
                                            llama().llama_sampler_init_top_p(static_cast<float>(*sampling.top_p), 1));
        llama().llama_sampler_chain_add(chain.get(),
                                        llama().llama_sampler_init_temp(static_cast<float>(*sampling.temperature)));
        llama().llama_sampler_chain_add(chain.get(), llama().llama_sampler_init_dist(sampling.seed));
    }

    const std::uint32_t limit = max_tokens == 0 ? 1 : max_tokens;
    DecodedText out;
    std::string pending;
    Batch one(1);
    std::int32_t logits_at = -1;  // the last computed logits
    std::uint32_t i = 0;
    while (start + i < m_n_ctx) {
        if (cancelled && cancelled->load()) {
            out.count = i;
            return out;
        }
        const llama_token token = llama().llama_sampler_sample(chain.get(), m_context, logits_at);
        if (i == 0) out.first_token_ms = ms_since(started);
        if (llama().llama_vocab_is_eog(m_vocab, token)) {
            out.count = i;
            return out;
        }
        char small[16];
        std::int32_t n = llama().llama_token_to_piece(m_vocab, token, small, sizeof small, 0, false);
        if (n > 0) {
            pending.append(small, static_cast<std::size_t>(n));
        } else if (n < 0) {
            std::string big(static_cast<std::size_t>(-n), '\0');
            n = llama().llama_token_to_piece(m_vocab, token, big.data(), -n, 0, false);
            if (n > 0) pending.append(big.data(), static_cast<std::size_t>(n));
        }
        const auto ready = valid_utf8_prefix(pending);
        if (ready > 0) {
            std::string piece = pending.substr(0, ready);
            pending.erase(0, ready);
            out.text += piece;
            if (events && !events->send(GenerateEvent{GenerateEvent::Text{std::move(piece)}})) {
                out.count = i + 1;
                return out;
            }
        }
        if (stop.is_satisfied(out.text)) {
            out.count = i + 1;
            return out;
        }
        one.clear();
        if (!one.add(token, static_cast<llama_pos>(start + i), true)) return fail("The local model batch overflowed.");
        if (const auto rc = llama().llama_decode(m_context, one.get()); rc != 0) {
            m_live.clear();
            return fail("The local model stopped generating: " + decode_error(rc));
        }
        // The reply joins the conversation held in sequence 0.
        if (m_live.size() == start + i) m_live.push_back(token);
        logits_at = 0;
        ++i;
        if (i >= limit) {
            out.count = limit;
            return out;
        }
    }
    out.count = i;
    return out;
}

Result<std::string> Session::classify(const LocalPrompt& prompt, const std::vector<std::string>& labels) {
    if (labels.empty()) return fail("Classification needs at least one label.");
    const auto prepared = TRY(prepare(prompt));
    std::vector<llama_token> firsts;
    for (const auto& label : labels) {
        auto tokens = TRY(tokenize(label));
        if (tokens.empty()) return fail("A classification label is empty.");
        firsts.push_back(tokens.front());
    }
    auto unique = firsts;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    if (unique.size() == firsts.size()) {
        const float* logits = llama().llama_get_logits_ith(m_context, prepared.logits_index);
        const auto n_vocab = llama().llama_vocab_n_tokens(m_vocab);
        std::size_t best = 0;
        for (std::size_t i = 0; i < firsts.size(); ++i) {
            if (firsts[i] < 0 || firsts[i] >= n_vocab) return fail("A classification label is out of vocabulary.");
        }
        if (!logits) return fail("The local model failed to read the prompt: no logits were computed");
        for (std::size_t i = 1; i < firsts.size(); ++i)
            if (logits[firsts[i]] > logits[firsts[best]]) best = i;
        return labels[best];
    }
    const auto grammar = label_grammar(labels);
    auto decoded = TRY(decode_loop(prepared.token_count, CLASSIFY_MAX_TOKENS, grammar, StopRule::one_of(labels), nullptr));
    const auto answer = unicode::trim_whitespace(decoded.text);
    for (const auto& label : labels)
        if (label == answer) return label;
    return fail("Classification produced a label outside the set.");
}

Result<void> Session::warm(const LocalPrompt& prompt) {
    auto prefix = TRY(prefix_tokens(prompt));
    if (prefix.empty()) return fail("The local model was given an empty prompt.");
    for (const auto& entry : m_prefix_cache)
        if (entry.tokens == prefix) return {};
    TRY(clear_sequence());
    TRY(decode(prefix, 0));
    return remember_prefix(prefix);
}

}  // namespace talix::ruvek::local_engine::enabled
