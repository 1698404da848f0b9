#include "ondova/listener/http_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>

#include "base/unicode.h"
#include "common/form_urlencoded.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/pairing/consume.h"
#include "ondova/pairing/peer_error.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener {

namespace {

using Clock = std::chrono::steady_clock;

// The installation identity when its row and key are both readable.
std::optional<identity::OndovaInstallationIdentity> readable_identity() {
    auto root = workspace::workspace_root();
    if (!root) return std::nullopt;
    auto database = workspace::open_database(*root);
    if (!database) return std::nullopt;
    auto loaded = identity::load_ondova_installation_identity(*database);
    if (!loaded || !*loaded) return std::nullopt;
    identity::OsOndovaSigningKeyStore store;
    if (!identity::validate_identity_key(**loaded, store)) return std::nullopt;
    return std::move(**loaded);
}

// The request head up to the blank line, or none when the peer sends more
// than the cap, stops early or takes longer than the read limit.
std::optional<std::string> read_head(const UniqueFd& connection) {
    const Clock::time_point deadline = Clock::now() + REQUEST_READ_LIMIT;
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (head.size() > MAX_REQUEST_HEAD_BYTES) return std::nullopt;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd polled{connection.get(), POLLIN, 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t n = ::recv(connection.get(), chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        head.append(chunk, static_cast<std::size_t>(n));
    }
    return head;
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        default: return "Service Unavailable";
    }
}

Result<void> write_all(const UniqueFd& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> reply(const UniqueFd& connection, int status, const json::Ordered& body) {
    const std::string text = body.dump();
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + text;
    return write_all(connection, response);
}

json::Ordered error_body(std::string_view code) { return json::Ordered{{"ok", false}, {"error", code}}; }

bool is_consume_path(std::string_view path) {
    return path == "/v1/continuity/pairing/consume" || path == "/pairing/consume" || path == "/android/pair";
}

// The header block's fields by lower-case name (the last of a repeated name).
std::map<std::string, std::string, std::less<>> header_fields(std::string_view head) {
    std::map<std::string, std::string, std::less<>> fields;
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0)
            fields[unicode::ascii_lower(line.substr(0, colon))] = std::string(unicode::trim_whitespace(line.substr(colon + 1)));
        at = end;
    }
    return fields;
}

// The rest of the body after the head, up to Content-Length bytes, within
// the size cap and what remains of the read limit.
std::optional<std::string> read_body(const UniqueFd& connection, std::string already, std::size_t length,
                                     Clock::time_point deadline) {
    char chunk[4096];
    while (already.size() < length) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd polled{connection.get(), POLLIN, 0};
        const int ready = ::poll(&polled, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t n = ::recv(connection.get(), chunk, std::min(sizeof chunk, length - already.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        already.append(chunk, static_cast<std::size_t>(n));
    }
    already.resize(length);
    return already;
}

// A JSON body; a UTF-8 body that is not JSON but holds "=" as form fields
// of strings; an empty body as an empty object.
Result<json::Value> consume_body_value(std::string_view body) {
    if (!unicode::is_valid_utf8(body)) return fail("invalid_pairing_request: body must be UTF-8");
    if (unicode::trim_whitespace(body).empty()) return json::Value::object();
    if (auto parsed = json::parse_strict(body)) return std::move(*parsed);
    if (body.find('=') == std::string_view::npos)
        return fail("invalid_pairing_request: expected JSON or form fields");
    json::Value fields = json::Value::object();
    for (auto& [name, value] : common::parse_form_urlencoded(body)) {
        if (!unicode::is_valid_utf8(name) || !unicode::is_valid_utf8(value))
            return fail("invalid_pairing_request: body must be UTF-8");
        fields[name] = value;
    }
    return fields;
}

int consume_failure_status(std::string_view error) {
    const std::string_view code = error.substr(0, error.find(':'));
    if (code == "account_authority_denied" || code == "account_authority_changed") return 403;
    if (code == "invalid_pairing_proof") return 401;
    if (code == "pairing_code_invalid") return 404;
    if (code == "pairing_code_expired") return 410;
    if (code == "pairing_replay") return 409;
    if (code.starts_with("invalid_") || code.starts_with("unsupported_") || code == "capability_mismatch") return 400;
    return 500;
}

Result<void> serve_consume(const UniqueFd& connection, std::string_view head, std::string_view query_text,
                           Clock::time_point deadline, const OndovaPairingServerInfo& record) {
    const auto fields = header_fields(head);
    std::size_t length = 0;
    if (const auto found = fields.find("content-length"); found != fields.end()) {
        const auto& text = found->second;
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
            return reply(connection, 400, error_body("bad_request"));
        length = std::stoul(text);
    }
    if (length > MAX_CONSUME_BODY_BYTES) return reply(connection, 413, error_body("payload_too_large"));
    const std::size_t body_start = head.find("\r\n\r\n") + 4;
    auto body = read_body(connection, std::string(head.substr(body_start)), length, deadline);
    if (!body) return reply(connection, 400, error_body("bad_request"));
    pairing::QueryParameters query;
    for (auto& [name, value] : common::parse_form_urlencoded(query_text)) query.emplace(name, value);
    auto value = consume_body_value(*body);
    secure_wipe(*body);
    Result<json::Value> consumed = value ? pairing::consume_ondova_pairing(record, query, *value)
                                         : Result<json::Value>(fail(value.error()));
    if (!consumed) {
        if (!value) {
            // The consume never ran: its peer error is recorded here.
            if (auto root = workspace::workspace_root())
                if (auto db = workspace::open_database(*root)) pairing::record_ondova_peer_error(*db, value.error(), {});
        }
        const json::Value redacted =
            pairing::redact_ondova_pairing_value(json::Value{{"ok", false}, {"error", consumed.error()}});
        return reply(connection, consume_failure_status(consumed.error()), json::Ordered(redacted));
    }
    auto text = json::write_compact(*consumed);
    if (!text) return reply(connection, 500, error_body("internal_error"));
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(text->size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                           *text;
    return write_all(connection, response);
}

}  // namespace

std::optional<RequestLine> parse_request_line(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    // A bare CR or LF is no line end here, and no part of a method or path.
    if (line.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos || first == 0) return std::nullopt;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || second == first + 1) return std::nullopt;
    const std::string_view version = line.substr(second + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::size_t question = target.find('?');
    return RequestLine{std::string(line.substr(0, first)), std::string(target.substr(0, question)),
                       question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1))};
}

HealthReply ondova_http_health_payload(const OndovaPairingServerInfo& record) {
    const auto identity = readable_identity();
    const bool continuity_ready = !record.transports.empty();
    const bool ready = identity.has_value() && continuity_ready;
    HealthReply health;
    health.status = ready ? 200 : 503;
    health.body = json::Ordered::object();
    health.body["ok"] = ready;
    health.body["service"] = HEALTH_SERVICE;
    health.body["protocolId"] = HEALTH_PROTOCOL_ID;
    health.body["identityReady"] = identity.has_value();
    health.body["deviceId"] = identity ? json::Ordered(identity->device_id) : json::Ordered(nullptr);
    health.body["installationId"] = identity ? json::Ordered(identity->installation_id) : json::Ordered(nullptr);
    health.body["phoneReady"] = ready;
    health.body["continuityV1Ready"] = continuity_ready;
    return health;
}

Result<void> handle_ondova_http_stream(UniqueFd connection, const OndovaPairingServerInfo& record) {
    const Clock::time_point deadline = Clock::now() + REQUEST_READ_LIMIT;
    const auto head = read_head(connection);
    if (!head) return reply(connection, 400, error_body("bad_request"));
    const auto line = parse_request_line(*head);
    if (!line) return reply(connection, 400, error_body("bad_request"));
    const std::string_view method = line->method;
    const std::string_view target = line->path;
    if (is_consume_path(target)) {
        if (method != "POST") return reply(connection, 405, error_body("method_not_allowed"));
        return serve_consume(connection, *head, line->query, deadline, record);
    }
    if (target != "/health") return reply(connection, 404, error_body("not_found"));
    if (method != "GET") return reply(connection, 405, error_body("method_not_allowed"));
    const HealthReply health = ondova_http_health_payload(record);
    return reply(connection, health.status, health.body);
}

}  // namespace talix::ondova::listener
