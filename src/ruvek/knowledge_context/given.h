// What a Ruvek request is given from the user's knowledge: how many bytes of
// passages fit the model's context, the credential screen over each passage,
// the marked block the request carries, the record of what was given (no
// passage text: which source, where, how long) and the knowledge.search
// tool's answer. Pure functions; any thread.
//
// The budget. Models are counted as the local provider counts them, 3 bytes
// of text a token (an under-estimate of what a token holds, so the guess
// errs toward fitting). Of the model's context (the built-in engine's
// context where it runs, else ASSUMED_CONTEXT_TOKENS for a model whose
// context the program does not know) the answer keeps its room (the run's
// maximum answer length when set, else a quarter of the context, at most
// DEFAULT_ANSWER_TOKENS); the rest, less what the request already carries
// (instructions, memory, the kept conversation, files sent whole), is what
// passages may take, at most KNOWLEDGE_MAX_BYTES. A file attached is sent
// whole when its text takes at most half of the context left beside the
// answer; a longer one is retrieved from instead.
#pragma once

#include <cstddef>
#include <cstdint>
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
// Passages asked of the sources before the budget cuts the list.
inline constexpr std::size_t PASSAGES_ASKED = 12;

// The kind of the run's receipt that records what its request was given
// (proof: {"passages": given_record, "problem" when the knowledge refused}),
// and the tool a model searches further with.
inline constexpr std::string_view KNOWLEDGE_RECEIPT_KIND = "knowledge_context";
inline constexpr std::string_view KNOWLEDGE_TOOL_ID = "knowledge.search";
inline constexpr std::int64_t KNOWLEDGE_TOOL_MAX_LIMIT = 8;

struct ModelRoom {
    std::uint32_t context_tokens = ASSUMED_CONTEXT_TOKENS;
    std::optional<std::int64_t> answer_tokens;  // the run's maximum answer length, when set
};

// Bytes of the context left beside the answer's room.
[[nodiscard]] std::size_t usable_bytes(const ModelRoom& room);
// Bytes the passages may take beside `request_bytes` already in the request.
[[nodiscard]] std::size_t knowledge_budget_bytes(const ModelRoom& room, std::size_t request_bytes);
// Whether a file's text of `text_bytes` is sent whole.
[[nodiscard]] bool sent_whole(const ModelRoom& room, std::size_t text_bytes);

// The chip's words for each choice.
inline constexpr std::string_view SENT_WHOLE = "Sent whole";
inline constexpr std::string_view SENT_RETRIEVED = "Too long to send whole — the parts that answer your message are sent";

// The passage as it may leave the machine: credentials in its text and
// title replaced by "[redacted]".
[[nodiscard]] talix::knowledge::Passage screened(talix::knowledge::Passage passage);

// The best passages, screened, whose rendered block fits `budget_bytes`, in
// the given order; a passage that does not fit is left out and the next
// ones tried.
[[nodiscard]] std::vector<talix::knowledge::Passage> fitting(std::vector<talix::knowledge::Passage> passages,
                                                             std::size_t budget_bytes);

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
