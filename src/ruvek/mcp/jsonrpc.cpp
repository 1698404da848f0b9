#include "ruvek/mcp/jsonrpc.h"

#include <fmt/format.h>

#include <limits>

#include "base/unicode.h"
#include "ruvek/provider/redact.h"

namespace talix::ruvek::mcp {

json::Value jsonrpc_request(std::uint64_t id, std::string_view method, json::Value params) {
    json::Value message = json::Value::object();
    message["id"] = id;
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    message["params"] = std::move(params);
    return message;
}

json::Value jsonrpc_notification(std::string_view method, json::Value params) {
    json::Value message = json::Value::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::string(method);
    message["params"] = std::move(params);
    return message;
}

bool reply_id_matches(const json::Value& reply, std::uint64_t id) {
    if (!reply.is_object()) return false;
    const auto found = reply.find("id");
    if (found == reply.end()) return false;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>() == id;
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        return value >= 0 && static_cast<std::uint64_t>(value) == id;
    }
    return false;
}

Result<json::Value> jsonrpc_result(const json::Value& reply) {
    if (reply.is_object()) {
        const auto error = reply.find("error");
        if (error != reply.end()) {
            std::int64_t code = -1;
            std::string message = "unknown MCP error";
            if (error->is_object()) {
                const auto code_member = error->find("code");
                if (code_member != error->end()) {
                    if (code_member->is_number_unsigned()) {
                        const auto value = code_member->get<std::uint64_t>();
                        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                            code = static_cast<std::int64_t>(value);
                    } else if (code_member->is_number_integer()) {
                        code = code_member->get<std::int64_t>();
                    }
                }
                const auto message_member = error->find("message");
                if (message_member != error->end() && message_member->is_string())
                    message = provider::redact_sensitive(message_member->get<std::string>());
            }
            return fail(fmt::format("MCP server error {}: {}", code, message));
        }
        const auto result = reply.find("result");
        if (result != reply.end()) return *result;
    }
    return fail("MCP JSON-RPC response omitted result");
}

Result<json::Value> parse_message(std::string_view text) {
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    return json::parse_strict(text, options);
}

LineSplitter::Stop LineSplitter::emit(std::string line, std::vector<std::string>& lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > MCP_MESSAGE_CAP) return m_stop = Stop::line_too_long;
    if (!unicode::is_valid_utf8(line)) return m_stop = Stop::invalid_utf8;
    lines.push_back(std::move(line));
    return Stop::none;
}

LineSplitter::Stop LineSplitter::feed(std::string_view bytes, std::vector<std::string>& lines) {
    while (m_stop == Stop::none && !bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        // One byte of room for the "\r" that may end the line.
        if (m_pending.size() + piece.size() > MCP_MESSAGE_CAP + 1) {
            m_pending.clear();
            return m_stop = Stop::line_too_long;
        }
        m_pending.append(piece);
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
        emit(std::exchange(m_pending, std::string()), lines);
    }
    return m_stop;
}

LineSplitter::Stop LineSplitter::finish(std::vector<std::string>& lines) {
    if (m_stop == Stop::none && !m_pending.empty()) emit(std::exchange(m_pending, std::string()), lines);
    return m_stop;
}

Result<json::Value> http_reply_message(std::string_view body) {
    if (auto whole = parse_message(body)) return std::move(*whole);
    while (!body.empty()) {
        const auto end = body.find('\n');
        std::string_view line = body.substr(0, end);
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("data:")) continue;
        if (auto value = parse_message(unicode::trim_whitespace(line.substr(5)))) return std::move(*value);
    }
    return fail("HTTP MCP server returned malformed JSON or SSE data");
}

}  // namespace talix::ruvek::mcp
