// The Codex event mapper of one phone-run turn: each `codex exec --json`
// output line becomes zero or more turn events (acknowledgement and
// checkpoint commentary, reasoning, notices, tool items) and the mapper keeps
// the thread id, the final answer and the failure texts the runner needs. One
// mapper per turn, used only by the thread reading that turn's output; no
// locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talix::runtime_agents::codex {

using Events = std::vector<json::Value>;

inline constexpr std::string_view APPROVAL_NOTICE = "Codex needed approval; approvals aren't available on this lane yet.";
inline constexpr std::string_view TURN_FAILED_DEFAULT = "Codex could not finish this turn.";

// The reply cleaned for the phone: acknowledgement line and every marker
// removed, an echoed reply-rules header removed, secrets redacted, trimmed.
[[nodiscard]] std::string clean_reply(std::string_view text);
// A message that says Codex wanted an approval this lane cannot give.
[[nodiscard]] bool is_approval_refusal(std::string_view text);
// The input object with "summary" added from `text` when it has none.
[[nodiscard]] std::optional<json::Value> with_summary(std::optional<json::Value> input, std::string_view text);

class CodexEventMapper {
public:
    [[nodiscard]] Events map_line(std::string_view line);
    // End of output: the held reasoning, then the final answer.
    [[nodiscard]] Events close_ack();
    [[nodiscard]] Events flush_text();

    // The answer for the turn's record: the published text, else the pending
    // message cleaned, else the acknowledgement; none when blank.
    [[nodiscard]] std::optional<std::string> final_text() const;
    [[nodiscard]] const std::optional<std::string>& thread_id() const { return m_thread_id; }
    [[nodiscard]] const std::optional<std::string>& failure() const { return m_failure; }
    [[nodiscard]] const std::optional<std::string>& error() const { return m_error; }
    [[nodiscard]] bool turn_completed() const { return m_turn_completed; }

private:
    void thread_started(const json::Value& line, Events& out);
    void error_line(const json::Value& line, Events& out);
    void turn_failed(const json::Value& line, Events& out);
    void item_line(const json::Value& line, bool completed, bool updated, Events& out);
    void turn_completed_line(Events& out);
    void agent_message(const json::Value& item, Events& out);
    void reasoning(const json::Value& item, Events& out);
    void flush_commentary(Events& out);
    void close_window(Events& out);
    void flush_final(Events& out);
    void approval(Events& out);
    void checkpoint_gate(Events& out);
    // Codex tool items (commands, file changes, searches, MCP and subagent
    // calls, to-do lists, anything else).
    void tool_item(const std::string& type, bool completed, const json::Value& item, Events& out);
    std::string call_id(const json::Value& item);

    std::vector<std::string> m_thinking_buffer;
    std::optional<std::string> m_thread_id;
    std::optional<std::string> m_ack;
    std::optional<std::string> m_pending_text;
    std::optional<std::string> m_last_text;
    std::optional<std::string> m_failure;
    std::optional<std::string> m_error;
    std::map<std::string, std::string> m_tool_ids;
    std::uint64_t m_tool_counter = 0;
    bool m_connected_noticed = false;
    bool m_ack_window_closed = false;
    bool m_ack_emitted = false;
    bool m_commentary_emitted = false;
    bool m_tool_seen = false;
    bool m_turn_completed = false;
    bool m_approval_noticed = false;
};

}  // namespace talix::runtime_agents::codex
