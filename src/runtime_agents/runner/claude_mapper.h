// The Claude Code event mapper of one phone-run turn: each stream-JSON output
// line becomes zero or more turn events, with the acknowledgement taken from
// the streamed first text block, thinking held back until that is decided,
// checkpoints from text written before tool calls, tool steps with titles and
// redacted inputs, sub-agent replies, denials reported once, system notices
// and the closing checkpoint gate. One mapper per turn, used only by that
// turn's runner thread; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace talix::runtime_agents::runner {

using Events = std::vector<json::Value>;

// Characters of a streamed first text block kept for the acknowledgement.
inline constexpr std::size_t ACK_BUFFER_LIMIT = 225;

// What the mapper remembers of one tool call.
struct ToolInfo {
    std::string name;
    std::string title;
    std::optional<std::string> parent_call_id;
    std::optional<std::string> subagent_label;  // calls that start a sub-agent
    std::optional<json::Value> input;           // the redacted tool-input object
};

// The text of a tool result's "content": a text as it is, or the "text" of
// every text element of an array joined by line feeds; else empty.
[[nodiscard]] std::string tool_result_text(const json::Value& content);

class ClaudeEventMapper {
public:
    [[nodiscard]] Events map_line(std::string_view line);
    // Closes the acknowledgement window: the held thinking commentary.
    [[nodiscard]] Events close_ack_window();
    // The pending reply block as a "text" event, if there is one.
    [[nodiscard]] Events flush_text();

    [[nodiscard]] const std::optional<std::string>& last_text() const { return m_last_text; }
    [[nodiscard]] const std::optional<std::string>& result_text() const { return m_result_text; }

private:
    void system(const json::Value& line, Events& out);
    void assistant(const json::Value& line, Events& out);
    void subagent_assistant(const json::Value& line, const std::string& parent, Events& out);
    void tool_results(const json::Value& line, const std::optional<std::string>& parent, Events& out);
    void result(const json::Value& line, Events& out);
    void consume_stream(const json::Value& event, Events& out);
    std::string assistant_text(const std::string& message_id, const std::string& block, Events& out);
    void resolve_ack(const std::string& text, bool forced, Events& out);
    void close_window(Events& out);
    void flush_commentary(Events& out);
    void flush_pending_text(Events& out);
    void thinking(std::string_view text, Events& out);
    void checkpoint_gate(const json::Value& line, Events& out);
    void register_tool(const std::string& id, const std::string& name, const json::Value& input,
                       const std::optional<std::string>& parent);
    void tool_event(const std::string& id, std::string_view status, const std::optional<std::string>& output,
                    Events& out);

    std::vector<std::string> m_held_thinking;
    std::string m_ack_buffer;
    std::string m_stream_message_id;
    std::optional<std::string> m_ack_message_id;
    std::optional<json::Value> m_ack_block_index;  // null stands for an absent index
    std::optional<std::string> m_ack_commentary;
    std::optional<std::string> m_pending_text;
    std::optional<std::string> m_last_text;
    std::optional<std::string> m_result_text;
    std::map<std::string, ToolInfo> m_tools;
    std::set<std::string> m_denied_calls;
    std::set<std::string> m_seen_messages;
    std::uint64_t m_subagent_message_count = 0;
    bool m_init_seen = false;
    bool m_ack_open = true;
    bool m_ack_found = false;
    bool m_ack_shown = false;
    bool m_commentary_shown = false;
    bool m_tool_seen = false;
};

}  // namespace talix::runtime_agents::runner
