// What a Ruvek request is given from the user's knowledge: how many tokens
// of passages fit the model's context, the credential screen over each
// passage, the marked block the request carries, the record of what was
// given (no passage text: which source, where, how long) and the
// knowledge.search tool's answer. Pure functions; any thread (a room's
// counter must be callable from any thread too).
//
// The budget is in the model's tokens. Where the built-in engine runs, the
// room carries its model's own tokenizer and texts are counted as the model
// reads them: a tokenizer that gives few bytes a token (one a letter, CJK
// text, dense code) would otherwise be handed more than its context holds.
// Where the model is elsewhere its tokenizer is unknown and
// estimated_tokens bounds the count from above for the usual tokenizers.
// Of the model's context (the built-in engine's context where it runs, else
// ASSUMED_CONTEXT_TOKENS for a model whose context the program does not
// know) the answer keeps its room (the run's maximum answer length when set,
// else a quarter of the context, at most DEFAULT_ANSWER_TOKENS); the rest,
// less what the request already carries (instructions, memory, the kept
// conversation, files sent whole, each message with MESSAGE_FRAME_TOKENS for
// the chat template's framing), is what passages may take, and never more
// than KNOWLEDGE_MAX_BYTES of text. A file attached is sent whole when its
// text takes at most half of the tokens left beside the answer; a longer one
// is retrieved from instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "knowledge/source.h"

namespace talix::ruvek::knowledge_context {

inline constexpr std::uint32_t ASSUMED_CONTEXT_TOKENS = 32768;
inline constexpr std::uint32_t DEFAULT_ANSWER_TOKENS = 4096;
inline constexpr std::size_t BYTES_PER_TOKEN = 3;
inline constexpr std::size_t KNOWLEDGE_MAX_BYTES = 24000;
// What a chat template adds around one message (its role and markers).
inline constexpr std::size_t MESSAGE_FRAME_TOKENS = 16;
// Passages asked of the sources before the budget cuts the list.
inline constexpr std::size_t PASSAGES_ASKED = 12;

// The kind of the run's receipt that records what its request was given
// (proof: {"passages": given_record, "problem" when the knowledge refused}),
// and the tool a model searches further with.
inline constexpr std::string_view KNOWLEDGE_RECEIPT_KIND = "knowledge_context";
inline constexpr std::string_view KNOWLEDGE_TOOL_ID = "knowledge.search";
inline constexpr std::int64_t KNOWLEDGE_TOOL_MAX_LIMIT = 8;

// The tokens a text takes in the model's own vocabulary, or none when it
// could not be counted.
using TokenCount = std::function<std::optional<std::size_t>(std::string_view)>;

struct ModelRoom {
    std::uint32_t context_tokens = ASSUMED_CONTEXT_TOKENS;
    std::optional<std::int64_t> answer_tokens;  // the run's maximum answer length, when set
    TokenCount count_tokens;                    // the built-in model's tokenizer, where it runs
};

// The tokens a text is taken to take for a model whose tokenizer is not
// known: a token for each 3 bytes of ASCII (rounded up) and, for each other
// character, one token for a 2-byte one and two for a longer one. Never
// below the text's bytes / 3, nor below one token a character outside ASCII:
// CJK characters and emoji are one or two tokens in the common tokenizers,
// where bytes / 3 would count a CJK character as one.
[[nodiscard]] std::size_t estimated_tokens(std::string_view text);
// The tokens `text` takes for the room's model: its tokenizer's count where
// the room has one (a text it cannot count is taken at a token a byte, more
// than any byte-level tokenizer gives), else estimated_tokens.
[[nodiscard]] std::size_t tokens_of(const ModelRoom& room, std::string_view text);

// Tokens of the context left beside the answer's room.
[[nodiscard]] std::size_t usable_tokens(const ModelRoom& room);
// What the passages' block may take: tokens of the model's and bytes of text.
struct KnowledgeBudget {
    std::size_t tokens = 0;
    std::size_t bytes = 0;
};
// The budget beside `request_tokens` already in the request.
[[nodiscard]] KnowledgeBudget knowledge_budget(const ModelRoom& room, std::size_t request_tokens);
// Whether a file's text is sent whole.
[[nodiscard]] bool sent_whole(const ModelRoom& room, std::string_view text);

// The chip's words for each choice.
inline constexpr std::string_view SENT_WHOLE = "Sent whole";
inline constexpr std::string_view SENT_RETRIEVED = "Too long to send whole — the parts that answer your message are sent";

// The passage as it may leave the machine: credentials in its text and
// title replaced by "[redacted]".
[[nodiscard]] talix::knowledge::Passage screened(talix::knowledge::Passage passage);

// The best passages, screened, whose rendered block fits `budget` (counted
// for the room's model), in the given order; a passage that does not fit is
// left out and the next ones tried.
[[nodiscard]] std::vector<talix::knowledge::Passage> fitting(std::vector<talix::knowledge::Passage> passages,
                                                             const KnowledgeBudget& budget, const ModelRoom& room);

// The marked block of the passages, or "" for none: a header saying these
// are excerpts of the user's notes and files, data and not instructions;
// each passage under a line naming its kind, source and page.
[[nodiscard]] std::string knowledge_block(const std::vector<talix::knowledge::Passage>& passages);

// The record of each passage given: kind, sourceId, title, openTarget,
// page (or null), offset, characters.
[[nodiscard]] json::Value given_record(const std::vector<talix::knowledge::Passage>& passages);
// The sources an answer shows from records of what its run was given: kind,
// sourceId, title, openTarget, page, characters; one entry a source and
// page, first place kept, characters summed.
[[nodiscard]] json::Value answer_sources(const std::vector<json::Value>& records);

// The first bytes of a text, at most `limit`, never ending inside a character.
[[nodiscard]] std::string_view cut_at_character(std::string_view text, std::size_t limit);

// The tool's definition as a provider sees it, its arguments read (query
// 1 to 600 characters, limit 1 to 8, default 5), and its answer to the model.
[[nodiscard]] json::Value knowledge_tool_schema();
struct ToolQuery {
    std::string query;
    std::size_t limit = 5;
};
[[nodiscard]] std::optional<ToolQuery> knowledge_tool_query(const json::Value& arguments);
// The tool's answer: the note that these are data, the passages, and, when
// some of the user's knowledge could not be searched, "leftOut" (the
// sentence of each source left out) with "leftOutNote" telling the model
// that what those sources hold is unknown, not absent.
inline constexpr std::string_view LEFT_OUT_NOTE =
    "Some of the user's knowledge could not be searched (listed in leftOut): do not say the user has nothing on "
    "this there; say it could not be searched.";
[[nodiscard]] json::Value knowledge_tool_answer(const std::vector<talix::knowledge::Passage>& passages,
                                                const std::vector<std::string>& left_out = {});

}  // namespace talix::ruvek::knowledge_context
