#include "support/lfm2/lfm2_gguf.h"

#include <sched.h>

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "base/json.h"
#include "crypto/sha256.h"
#include <memory>
#include <random>
#include <string>
#include "support/file_text.h"

namespace talix::test {
namespace {

// SentencePiece token types as GGUF stores them.
constexpr std::int32_t NORMAL = 1, UNKNOWN = 2, CONTROL = 3, BYTE = 6;

struct Vocabulary {
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<std::int32_t> types;
};

Vocabulary vocabulary() {
    Vocabulary v;
    auto add = [&](std::string text, std::int32_t type, float score) {
        v.tokens.push_back(std::move(text));
        v.types.push_back(type);
        v.scores.push_back(score);
    };
    add("<unk>", UNKNOWN, 0);
    add("<s>", CONTROL, 0);
    add("</s>", CONTROL, 0);
    add("<|im_start|>", CONTROL, 0);
    add("<|im_end|>", CONTROL, 0);
    static const char HEX[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) add(std::string("<0x") + HEX[b >> 4] + HEX[b & 15] + ">", BYTE, 0);
    std::string pieces = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:;!?'\"-()[]{}<>|/_=+*#&%@";
    add("\xE2\x96\x81", NORMAL, -1.0f);  // U+2581, SentencePiece's space
    for (std::size_t i = 0; i < pieces.size(); ++i)
        add(std::string(1, pieces[i]), NORMAL, -2.0f - static_cast<float>(i) / 100.0f);
    return v;
}

// Tokens before the letter pieces: five control tokens and 256 bytes.
constexpr std::int64_t FIRST_LETTER_TOKEN = 5 + 256;

constexpr const char* CHATML_TEMPLATE =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\n' + message['content'] + "
    "'<|im_end|>' + '\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}";

class Writer {
public:
    Writer(const Lfm2Options& o, std::size_t n_vocab) : m_rng(o.seed) {
        ggml_init_params params{};
        // Q4_0 takes 18 bytes per 32 weights: one byte per weight is room enough.
        const std::size_t e = o.n_embd, f = o.n_ff;
        params.mem_size = 16 * ggml_tensor_overhead() * (o.n_layer + 4) + e * (n_vocab + 3 * f + 4 * e) * (o.n_layer + 1) +
                          sizeof(float) * 8 * e * (o.n_layer + 1) + (1 << 20);
        params.no_alloc = false;
        m_ctx = ggml_init(params);
        m_gguf = gguf_init_empty();
    }
    ~Writer() {
        gguf_free(m_gguf);
        ggml_free(m_ctx);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    gguf_context* gguf() { return m_gguf; }

    // A Q4_0 matrix of ne0 x ne1 random weights (ne0 a multiple of 32); the
    // rows from `zero_rows_below` down to row 0 stay zero.
    void quantized(const std::string& name, std::int64_t ne0, std::int64_t ne1, float scale,
                   std::int64_t zero_rows_below = 0) {
        std::vector<float> values(static_cast<std::size_t>(ne0 * ne1));
        std::uniform_real_distribution<float> dist(-scale, scale);
        for (auto& x : values) x = dist(m_rng);
        std::fill_n(values.begin(), zero_rows_below * ne0, 0.0f);
        ggml_tensor* t = ggml_new_tensor_2d(m_ctx, GGML_TYPE_Q4_0, ne0, ne1);
        ggml_quantize_chunk(GGML_TYPE_Q4_0, values.data(), t->data, 0, ne1, ne0, nullptr);
        add(name, t);
    }
    void dense(const std::string& name, std::int64_t ne0, std::int64_t ne1, float scale) {
        ggml_tensor* t = ggml_new_tensor_2d(m_ctx, GGML_TYPE_F32, ne0, ne1);
        std::uniform_real_distribution<float> dist(-scale, scale);
        auto* data = static_cast<float*>(t->data);
        for (std::int64_t i = 0; i < ne0 * ne1; ++i) data[i] = dist(m_rng);
        add(name, t);
    }
    void ones(const std::string& name, std::int64_t n) {
        ggml_tensor* t = ggml_new_tensor_1d(m_ctx, GGML_TYPE_F32, n);
        std::fill_n(static_cast<float*>(t->data), n, 1.0f);
        add(name, t);
    }

private:
    void add(const std::string& name, ggml_tensor* t) {
        ggml_set_name(t, name.c_str());
        gguf_add_tensor(m_gguf, t);
    }

    std::mt19937 m_rng;
    ggml_context* m_ctx = nullptr;
    gguf_context* m_gguf = nullptr;
};

}  // namespace

Result<void> write_lfm2_gguf(const std::filesystem::path& out, const Lfm2Options& o) {
    if (o.n_embd % 32 != 0 || o.n_ff % 32 != 0 || o.n_head == 0 || o.n_embd % o.n_head != 0)
        return fail("lfm2 fixture: sizes must be multiples of 32 and divide into heads");
    const auto vocab = vocabulary();
    const auto n_vocab = vocab.tokens.size();
    Writer w(o, n_vocab);
    auto* g = w.gguf();

    gguf_set_val_str(g, "general.architecture", "lfm2");
    gguf_set_val_str(g, "general.name", "talix test lfm2");
    gguf_set_val_u32(g, "lfm2.context_length", o.context_length);
    gguf_set_val_u32(g, "lfm2.embedding_length", o.n_embd);
    gguf_set_val_u32(g, "lfm2.feed_forward_length", o.n_ff);
    gguf_set_val_u32(g, "lfm2.block_count", o.n_layer);
    gguf_set_val_u32(g, "lfm2.attention.head_count", o.n_head);
    std::vector<std::int32_t> head_count_kv(o.n_layer, 0);
    for (auto layer : o.attention_layers)
        if (layer < o.n_layer) head_count_kv[layer] = static_cast<std::int32_t>(o.n_head);
    gguf_set_arr_data(g, "lfm2.attention.head_count_kv", GGUF_TYPE_INT32, head_count_kv.data(), head_count_kv.size());
    gguf_set_val_u32(g, "lfm2.shortconv.l_cache", 3);
    gguf_set_val_f32(g, "lfm2.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_f32(g, "lfm2.rope.freq_base", 10000.0f);
    gguf_set_val_u32(g, "lfm2.vocab_size", static_cast<std::uint32_t>(n_vocab));

    gguf_set_val_str(g, "tokenizer.ggml.model", "llama");
    std::vector<const char*> token_ptrs;
    for (const auto& t : vocab.tokens) token_ptrs.push_back(t.c_str());
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", token_ptrs.data(), token_ptrs.size());
    gguf_set_arr_data(g, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), vocab.scores.size());
    gguf_set_arr_data(g, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
    gguf_set_val_u32(g, "tokenizer.ggml.unknown_token_id", 0);
    gguf_set_val_u32(g, "tokenizer.ggml.bos_token_id", 1);
    gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", 4);  // <|im_end|> ends a turn
    gguf_set_val_bool(g, "tokenizer.ggml.add_bos_token", false);
    gguf_set_val_bool(g, "tokenizer.ggml.add_eos_token", false);
    gguf_set_val_bool(g, "tokenizer.ggml.add_space_prefix", false);
    gguf_set_val_str(g, "tokenizer.chat_template", CHATML_TEMPLATE);
    for (const auto& [key, value] : o.lying_counts) gguf_set_val_u32(g, key.c_str(), value);
    for (const auto& [key, values] : o.lying_count_arrays)
        gguf_set_arr_data(g, key.c_str(), GGUF_TYPE_UINT32, values.data(), values.size());

    const std::int64_t e = o.n_embd, f = o.n_ff, v = static_cast<std::int64_t>(n_vocab);
    const std::int64_t head_dim = e / o.n_head;
    w.quantized("token_embd.weight", e, v, 1.0f);
    w.ones("token_embd_norm.weight", e);
    // Control and byte tokens get zero output rows, so a letter always
    // outscores them: answers are never cut short by an end-of-turn token
    // or stuck on half a UTF-8 character.
    w.quantized("output.weight", e, v, 1.0f, FIRST_LETTER_TOKEN);
    for (std::uint32_t i = 0; i < o.n_layer; ++i) {
        const std::string b = "blk." + std::to_string(i) + ".";
        w.ones(b + "attn_norm.weight", e);
        w.ones(b + "ffn_norm.weight", e);
        w.quantized(b + "ffn_gate.weight", e, f, 0.2f);
        w.quantized(b + "ffn_up.weight", e, f, 0.2f);
        w.quantized(b + "ffn_down.weight", f, e, 0.2f);
        if (head_count_kv[i] != 0) {
            w.ones(b + "attn_q_norm.weight", head_dim);
            w.ones(b + "attn_k_norm.weight", head_dim);
            w.quantized(b + "attn_q.weight", e, e, 0.2f);
            w.quantized(b + "attn_k.weight", e, e, 0.2f);
            w.quantized(b + "attn_v.weight", e, e, 0.2f);
            w.quantized(b + "attn_output.weight", e, e, 0.2f);
        } else {
            w.dense(b + "shortconv.conv.weight", 3, e, 0.5f);
            w.quantized(b + "shortconv.in_proj.weight", e, 3 * e, 0.2f);
            w.quantized(b + "shortconv.out_proj.weight", e, e, 0.2f);
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(out.parent_path(), ec);
    if (!gguf_write_to_file(g, out.c_str(), false)) return fail("lfm2 fixture: could not write " + out.string());
    return {};
}

Result<void> install_lfm2_workspace(const std::filesystem::path& root) {
    const auto folder = root / "local-models";
    TRY(write_lfm2_gguf(folder / "tumbler.gguf"));
    std::ifstream in(folder / "tumbler.gguf", std::ios::binary);
    const std::string bytes = ::talix::test::stream_text(in);
    json::Ordered entry;
    entry["id"] = "tumbler";
    entry["label"] = "Test tumbler";
    entry["fileName"] = "tumbler.gguf";
    entry["sizeBytes"] = bytes.size();
    entry["sizeLabel"] = "small";
    entry["sha256"] = crypto::sha256_hex(bytes);
    entry["url"] = "https://127.0.0.1/tumbler.gguf";
    entry["licenseName"] = "Apache-2.0";
    entry["licenseUrl"] = "https://127.0.0.1/license";
    entry["modelCardUrl"] = "https://127.0.0.1/card";
    entry["contextTokens"] = 4096;
    entry["residentBytes"] = 1;
    json::Ordered manifest;
    manifest["schemaVersion"] = 1;
    manifest["models"] = json::Ordered::array({entry});
    std::ofstream(folder / "manifest.json", std::ios::binary) << manifest.dump();
    std::ofstream(folder / "active-model", std::ios::binary) << "tumbler";
    return {};
}

bool keep_engine_on_two_cpus() {
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    return sched_setaffinity(0, sizeof two, &two) == 0;
}

}  // namespace talix::test
