#include "runtime_agents/codex/codex_mapper.h"

#include "base/unicode.h"
#include "runtime_agents/runner/notices.h"
#include "runtime_agents/runner/output_line.h"
#include "runtime_agents/runner/redaction.h"
#include "runtime_agents/runner/text.h"
#include "velmarr/backends/cli_runtime.h"
#include "velmarr/backends/output.h"

namespace talix::runtime_agents::codex {
namespace {

using runner::text_member;
using runner::text_or;

constexpr std::string_view CODEX_GATE_FALLBACK = "I completed the requested work.";

json::Value codex_commentary(std::string text, std::string_view source) {
    return {{"type", "commentary"}, {"text", std::move(text)}, {"source", std::string(source)}};
}

bool holds_marker(std::string_view text) {
    return text.find("<ondova_ack") != std::string_view::npos || text.find("</ondova_ack") != std::string_view::npos;
}

std::string codex_notice_text(std::string_view message) { return "Codex: " + std::string(message); }

}  // namespace

std::string clean_reply(std::string_view text) {
    std::string out = runner::remove_ack_markers(runner::strip_ack_final(text));
    out = runner::redact_secrets(runner::strip_turn_header(out));
    return std::string(unicode::trim_whitespace(out));
}

bool is_approval_refusal(std::string_view text) {
    const std::string lower = unicode::ascii_lower(text);
    if (lower.find("approval") == std::string::npos) return false;
    for (std::string_view phrase : {"not supported", "exec mode", "unavailable", "non-interactive"})
        if (lower.find(phrase) != std::string::npos) return true;
    return false;
}

Events CodexEventMapper::map_line(std::string_view line) {
    Events out;
    const auto value = runner::parse_output_line(line);
    if (!value) return out;
    const auto type = text_member(*value, "type");
    if (!type) return out;
    if (*type == "thread.started") {
        thread_started(*value, out);
    } else if (*type == "error") {
        error_line(*value, out);
    } else if (*type == "turn.failed") {
        turn_failed(*value, out);
    } else if (*type == "item.started" || *type == "item.updated" || *type == "item.completed") {
        item_line(*value, *type == "item.completed", *type == "item.updated", out);
    } else if (*type == "turn.completed") {
        turn_completed_line(out);
    }
    return out;
}

Events CodexEventMapper::close_ack() {
    Events out;
    close_window(out);
    return out;
}

Events CodexEventMapper::flush_text() {
    Events out;
    flush_final(out);
    return out;
}

std::optional<std::string> CodexEventMapper::final_text() const {
    std::optional<std::string> chosen;
    if (m_last_text) {
        chosen = m_last_text;
    } else if (m_pending_text) {
        chosen = clean_reply(*m_pending_text);
    } else {
        chosen = m_ack;
    }
    if (!chosen || unicode::is_blank(*chosen)) return std::nullopt;
    return chosen;
}

void CodexEventMapper::thread_started(const json::Value& line, Events& out) {
    if (auto id = text_member(line, "thread_id"); id && velmarr::cli_runtime::valid_native_session_id(*id)) {
        m_thread_id = std::move(*id);
    }
    if (m_connected_noticed) return;
    m_connected_noticed = true;
    out.push_back(runner::notice("connected", "Connected to Codex CLI"));
}

void CodexEventMapper::error_line(const json::Value& line, Events& out) {
    const std::string raw = text_or(line, "message");
    const std::string_view message = unicode::trim_whitespace(raw);
    if (message.empty() || velmarr::is_codex_startup_advisory(message)) return;
    const std::string sanitized = runner::sanitize(message, runner::ERROR_TEXT_LIMIT);
    if (unicode::ascii_lower(sanitized).starts_with("reconnecting")) {
        out.push_back(runner::notice("api_retry", codex_notice_text(sanitized)));
        return;
    }
    if (is_approval_refusal(sanitized)) approval(out);
    out.push_back(runner::notice("error", codex_notice_text(sanitized)));
    m_error = sanitized;
}

void CodexEventMapper::turn_failed(const json::Value& line, Events& out) {
    std::string message(TURN_FAILED_DEFAULT);
    if (const json::Value* nested = runner::at_path(line, {"error", "message"})) {
        if (nested->is_string()) message = nested->get<std::string>();
    } else if (auto direct = text_member(line, "message")) {
        message = std::move(*direct);
    }
    std::string sanitized = runner::sanitize(message, runner::ERROR_TEXT_LIMIT);
    if (sanitized.empty()) sanitized = TURN_FAILED_DEFAULT;
    if (is_approval_refusal(sanitized)) approval(out);
    out.push_back(runner::notice("error", codex_notice_text(sanitized)));
    m_failure = sanitized;
}

void CodexEventMapper::item_line(const json::Value& line, bool completed, bool updated, Events& out) {
    const json::Value* item = runner::member(line, "item");
    if (item == nullptr) return;
    const std::string type = text_or(*item, "type", "activity");
    if (type == "agent_message") {
        if (completed) agent_message(*item, out);
        return;
    }
    if (type == "reasoning") {
        if (completed) reasoning(*item, out);
        return;
    }
    if (type == "error") {
        const std::string raw = text_or(*item, "message", "Codex runtime error");
        const std::string_view message = unicode::trim_whitespace(raw);
        if (message.empty() || velmarr::is_codex_startup_advisory(message)) return;
        flush_commentary(out);
        if (is_approval_refusal(message)) approval(out);
        out.push_back(runner::notice("error", codex_notice_text(message)));
        return;
    }
    if (updated && type != "todo_list") return;
    flush_commentary(out);
    close_window(out);
    tool_item(type, completed, *item, out);
}

void CodexEventMapper::turn_completed_line(Events& out) {
    m_turn_completed = true;
    close_window(out);
    checkpoint_gate(out);
    flush_final(out);
}

void CodexEventMapper::agent_message(const json::Value& item, Events& out) {
    const std::string text = text_or(item, "text");
    flush_commentary(out);
    if (m_ack_window_closed) {
        if (const auto body = unicode::trim_whitespace(text); !body.empty()) m_pending_text = std::string(body);
        return;
    }
    std::string body = text;
    runner::AckPrefix ack = runner::parse_ack_prefix(unicode::trim_start(text));
    if (ack.kind == runner::AckPrefix::Kind::Found) {
        if (std::string line = runner::safe_commentary(ack.sentence); !line.empty()) {
            m_ack_emitted = true;
            m_ack = line;
            json::Value event = codex_commentary(std::move(line), "text");
            event["ack"] = true;
            out.push_back(std::move(event));
        }
        body = std::move(ack.rest);
    }
    close_window(out);
    if (const auto trimmed = unicode::trim_whitespace(body); !trimmed.empty()) m_pending_text = std::string(trimmed);
}

void CodexEventMapper::reasoning(const json::Value& item, Events& out) {
    flush_commentary(out);
    std::string text;
    if (const json::Value* m = runner::member(item, "text")) {
        if (m->is_string()) text = m->get<std::string>();
    } else if (const json::Value* s = runner::member(item, "summary")) {
        if (s->is_string()) text = s->get<std::string>();
    }
    std::string line = runner::remove_ack_markers(runner::thinking_commentary(text));
    if (unicode::is_blank(line)) return;
    if (!m_ack_window_closed) {
        m_thinking_buffer.push_back(std::move(line));
        return;
    }
    m_commentary_emitted = true;
    out.push_back(codex_commentary(std::move(line), "thinking"));
}

void CodexEventMapper::flush_commentary(Events& out) {
    if (!m_pending_text) return;
    const std::string settled = runner::strip_ack_final(*m_pending_text);
    m_pending_text.reset();
    if (unicode::is_blank(settled) || holds_marker(settled)) return;
    m_commentary_emitted = true;
    out.push_back(codex_commentary(runner::redact_secrets(settled), "text"));
}

void CodexEventMapper::close_window(Events& out) {
    m_ack_window_closed = true;
    for (auto& held : m_thinking_buffer) {
        m_commentary_emitted = true;
        out.push_back(codex_commentary(std::move(held), "thinking"));
    }
    m_thinking_buffer.clear();
}

void CodexEventMapper::checkpoint_gate(Events& out) {
    if (!m_tool_seen || (m_ack_emitted && m_commentary_emitted)) return;
    const std::string reply = m_pending_text ? clean_reply(*m_pending_text) : std::string();
    if (unicode::is_blank(reply)) return;
    std::string first = runner::safe_commentary(runner::first_sentence(reply));
    if (m_ack && (runner::safe_commentary(reply) == *m_ack || first == *m_ack)) return;
    if (first.empty()) first = CODEX_GATE_FALLBACK;
    m_commentary_emitted = true;
    out.push_back(codex_commentary(std::move(first), "checkpoint_gate"));
}

void CodexEventMapper::flush_final(Events& out) {
    std::string text;
    if (!m_pending_text) {
        if (m_last_text || !m_ack) return;
        text = *m_ack;
    } else {
        text = clean_reply(*m_pending_text);
        m_pending_text.reset();
    }
    if (unicode::is_blank(text)) return;
    m_last_text = text;
    out.push_back({{"type", "text"}, {"text", std::move(text)}});
}

void CodexEventMapper::approval(Events& out) {
    if (m_approval_noticed) return;
    m_approval_noticed = true;
    out.push_back(runner::notice("approval_unavailable", APPROVAL_NOTICE));
}

}  // namespace talix::runtime_agents::codex
