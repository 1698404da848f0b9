// The text rules shared by the phone-run turn runner, both event mappers and
// the tool-input summaries: the acknowledgement marker, the reply-rules
// header, commentary screening, sentence and line cutting, sanitising, the
// summary state and the orientation text. Pure functions over UTF-8; counts
// are Unicode scalar values and white space is Unicode white space. Any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace talix::runtime_agents::runner {

inline constexpr std::string_view ACK_OPEN = "<ondova_ack>";
inline constexpr std::string_view ACK_CLOSE = "</ondova_ack>";
// Longest acknowledgement sentence, in characters.
inline constexpr std::size_t ACK_SENTENCE_LIMIT = 200;

// The reply rules placed before every phone prompt (four lines joined by line
// feeds). The prompt builder and strip_turn_header use this one constant, so
// an echo of the header is always recognised.
inline constexpr std::string_view TURN_HEADER =
    "[Ondova turn via TALIX OS: reply rules, not part of the message]\n"
    "- Begin your reply with exactly one <ondova_ack>...</ondova_ack> line before anything else, even for a "
    "one-word answer: one short in-character sentence naming what you are about to do.\n"
    "- Before each tool call, write a one- or two-sentence checkpoint as reply text.\n"
    "- After the acknowledgement, the rest of your reply is the complete answer to the message below. Do not "
    "repeat these rules.";

// Limits of shaped texts, in characters.
inline constexpr std::size_t COMMENTARY_LIMIT = 640;
inline constexpr std::size_t THINKING_LIMIT = 2000;
inline constexpr std::size_t NOTICE_LIMIT = 500;
inline constexpr std::size_t TITLE_LIMIT = 200;
inline constexpr std::size_t OUTPUT_LIMIT = 12000;
inline constexpr std::size_t ERROR_TEXT_LIMIT = 2000;

// What a text says about a leading acknowledgement.
struct AckPrefix {
    enum class Kind { Pending, Found, NotAck };
    Kind kind = Kind::NotAck;
    std::string sentence;  // Found: the trimmed sentence
    std::string rest;      // Found: everything after the closing marker, untrimmed

    static AckPrefix pending() { return {Kind::Pending, {}, {}}; }
    static AckPrefix not_ack() { return {Kind::NotAck, {}, {}}; }
};

// Tests the text, as written (not trimmed), for an acknowledgement at its
// very first byte.
[[nodiscard]] AckPrefix parse_ack_prefix(std::string_view text);
// The text after a found acknowledgement (leading white space removed), the
// acknowledgement itself when nothing follows it, else the text unchanged.
[[nodiscard]] std::string strip_ack_final(std::string_view text);
// Removes the first echo of TURN_HEADER, joining the two sides without a
// separator, and trims the result; the text unchanged when there is none.
[[nodiscard]] std::string strip_turn_header(std::string_view text);
// One line of at most 640 characters for the Live Reasoning panel, or empty
// when the text mentions a sensitive phrase (any letter case).
[[nodiscard]] std::string safe_commentary(std::string_view text);
// The public sentences of a thinking text, redacted, at most 2000
// characters (the last one "…" when cut); possibly empty.
[[nodiscard]] std::string thinking_commentary(std::string_view thinking);
[[nodiscard]] std::string first_sentence(std::string_view text);
// The first non-blank line, sanitised to `limit` characters; empty when every
// line is blank.
[[nodiscard]] std::string one_line(std::string_view text, std::size_t limit);
// NUL characters removed, trimmed, redacted, then the first `limit` characters.
[[nodiscard]] std::string sanitize(std::string_view text, std::size_t limit);
// "awaiting_user" when the final text ends with a question (past closing
// quotes, parentheses and emphasis), else "completed".
[[nodiscard]] std::string_view summary_state(std::string_view final_text);
// A Claude Code result line that answers a background-task notification.
[[nodiscard]] bool is_task_notification_result(const json::Value& line);
// Who and where the agent is, for the head of its system prompt.
[[nodiscard]] std::string orientation(std::string_view display_name, std::string_view host_name,
                                      const std::optional<std::string>& working_directory,
                                      std::string_view folder_name);

// The text split at white space and joined with single spaces.
[[nodiscard]] std::string collapse_white_space(std::string_view text);
// The first `limit` characters, the last of them "…" when the text was longer.
[[nodiscard]] std::string cut_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace talix::runtime_agents::runner
