// Fuzz target: the token estimate of a text for a model whose tokenizer is
// not known, and the passages cut to a budget by it
// (ruvek/knowledge_context/given.h). The input's first byte sizes the
// budget; the rest is the text, any bytes (valid UTF-8 or not). Nothing
// crashes; the estimate is never below three bytes a token nor below a
// token a character outside ASCII, and never above two a byte; a file is
// sent whole only when its estimate is within half of the room; the block
// of the passages kept is within the budget in bytes and estimated tokens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "ruvek/knowledge_context/given.h"

namespace kc = talix::ruvek::knowledge_context;
using talix::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t estimate = kc::estimated_tokens(text);
    std::size_t leads = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) == 0xC0) ++leads;
    check(estimate * kc::BYTES_PER_TOKEN >= text.size(), "never below three bytes a token");
    check(estimate >= leads, "never below a token a character outside ASCII");
    check(estimate <= 2 * text.size(), "never above two a byte");

    const kc::ModelRoom room{.context_tokens = 64u + 32u * data[0], .answer_tokens = std::nullopt, .count_tokens = {}};
    check(!kc::sent_whole(room, text) || estimate <= kc::usable_tokens(room) / 2, "whole only within half the room");

    std::vector<talix::knowledge::Passage> passages;
    for (std::size_t at = 0; at < text.size(); at += 97) {
        talix::knowledge::Passage p;
        p.source_id = "n" + std::to_string(at);
        p.title = "note";
        p.text = text.substr(at, 97);
        passages.push_back(std::move(p));
    }
    const kc::KnowledgeBudget budget{.tokens = 8u * data[0], .bytes = 24u * data[0]};
    const std::string block = kc::knowledge_block(kc::fitting(std::move(passages), budget, room));
    check(block.size() <= budget.bytes, "the block is within the budget's bytes");
    check(kc::estimated_tokens(block) <= budget.tokens, "the block is within the budget's tokens");
    return 0;
}
