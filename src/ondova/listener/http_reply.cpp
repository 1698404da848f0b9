#include "ondova/listener/http_reply.h"

#include <charconv>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/unicode.h"
#include "ondova/pairing/peer_error.h"

namespace talix::ondova::listener {

namespace {

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (const std::string_view prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

}  // namespace

std::string_view http_reason_phrase(std::uint16_t status) {
    switch (status) {
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 507: return "Insufficient Storage";
        default: return "OK";
    }
}

Result<std::string> http_json_reply(std::uint16_t status, const json::Value& value) {
    std::string body;
    if (status != 204) {
        auto written = json::write_compact(value);
        if (!written) return fail(written.error());
        body = std::move(*written);
    }
    std::string retry_after;
    if (status == 429 || status == 503 || status == 507) {
        const auto wait = value.is_object() ? value.find("retryAfterSeconds") : value.end();
        if (wait != value.end() && wait->is_number_integer())
            retry_after = "\r\nRetry-After: " + std::to_string(wait->get<std::int64_t>());
    }
    // No Access-Control-Allow-Origin: a web page must not read these replies.
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(http_reason_phrase(status)) +
                        retry_after + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) +
                        "\r\nAccess-Control-Allow-Headers: Authorization, Content-Type, Idempotency-Key, "
                        "X-Ondova-Pairing-Nonce, X-Corvantis-Account-Ref, X-Corvantis-Session-Id, "
                        "X-Corvantis-Key-Id, X-Corvantis-Request-Id, X-Corvantis-Requested-At, "
                        "X-Corvantis-Signature\r\nAccess-Control-Allow-Methods: GET, POST, PUT, OPTIONS\r\n"
                        "Connection: close\r\n\r\n";
    reply += body;
    return reply;
}

Result<void> write_http_json(int fd, std::uint16_t status, const json::Value& value) {
    auto reply = http_json_reply(status, value);
    if (!reply) return fail(reply.error());
    std::string_view rest = *reply;
    const auto deadline = std::chrono::steady_clock::now() + REPLY_WRITE_DEADLINE;
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd writable{fd, POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&writable, 1, static_cast<int>(left.count())) == 0)
                return fail("the peer did not take the reply in time");
            continue;
        }
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) return fail("connection closed while writing the reply");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::uint16_t continuity_error_status(std::string_view e) {
    // A full disk is this desktop's condition whatever step met it: the peer
    // keeps what it sent and tries again.
    if (files::names_full_disk(e)) return 507;
    if (e.starts_with("catalog_auth_required: forbidden")) return 403;
    if (e.starts_with("catalog_auth_required")) return 401;
    if (e.starts_with("account_repair_required")) return 409;
    if (e.starts_with("catalog_unavailable")) return 500;
    if (starts_with_any(e, {"unauthorized_", "invalid_request_signature", "invalid_event_signature",
                            "invalid_pairing_proof"}))
        return 401;
    if (e.starts_with("misdirected_request")) return 421;
    if (starts_with_any(e, {"revoked_", "forbidden_origin", "forbidden_scope", "forbidden_node_scope", "local_owner_required",
                            "local_publish_binding_required", "owner_review_required"}))
        return 403;
    if (starts_with_any(e, {"pairing_replay", "request_replay", "idempotency_conflict", "catalog_conflict",
                            "skill_sensitivity_conflict"}))
        return 409;
    if (starts_with_any(e, {"pairing_code_expired", "expired_session"})) return 410;
    if (starts_with_any(e, {"unsupported_protocol", "invalid_sync_push", "invalid_sync_pull", "invalid_sync_ack",
                            "invalid_node_", "invalid_brain_", "invalid_catalog_", "invalid_skill_", "invalid_rule_",
                            "invalid_project_", "invalid_journal_", "invalid_knowledge_import"}))
        return 422;
    if (e.starts_with("rate_limit_node_key") || e.starts_with("request_rate_limited")) return 429;
    if (e.find("repair_required") != std::string_view::npos) return 503;
    if (e.starts_with("request_capacity")) return 503;
    // The desktop's own wait: the phone keeps what it sent and comes back
    // after the Retry-After the reply names.
    if (e.starts_with("continuity_stream_reset_running") || e.starts_with("account_session_renewing")) return 503;
    if (e.starts_with("blob_storage_full")) return 507;
    if (e.starts_with("method_not_allowed")) return 405;
    if (starts_with_any(e, {"trusted_device_not_found", "skill_not_found", "rule_not_found", "project_not_found"}))
        return 404;
    return 400;
}

RouteReply continuity_error_reply(std::string_view error) {
    json::Value body = json::Value::object();
    body["code"] = std::string(error.substr(0, error.find(':')));
    body["error"] = std::string(error);
    // A full disk is answered as a full disk whatever step met it: a route
    // that wraps the step's error in its own code ("invalid_sync_push: …
    // database or disk is full") would read as a malformed request, which
    // the phone stops sending instead of trying again later.
    if (files::names_full_disk(error) && body["code"] != "blob_storage_full") {
        body["code"] = std::string(STORAGE_FULL_CODE);
        body["error"] = files::full_disk_answer(error);
    }
    body["ok"] = false;
    // A refusal that names its wait carries it, and the reply's Retry-After
    // header with it, so the phone slows down instead of giving up.
    constexpr std::string_view RETRY_AFTER = "retry after ";
    if (const auto at = error.rfind(RETRY_AFTER); at != std::string_view::npos) {
        std::int64_t seconds = 0;
        const char* first = error.data() + at + RETRY_AFTER.size();
        const auto [end, problem] = std::from_chars(first, error.data() + error.size(), seconds);
        if (problem == std::errc() && end != first && seconds > 0) body["retryAfterSeconds"] = seconds;
    }
    if (!body.contains("retryAfterSeconds") && files::names_full_disk(error))
        body["retryAfterSeconds"] = FULL_DISK_RETRY_SECONDS;
    return RouteReply{continuity_error_status(error), pairing::redact_ondova_pairing_value(body)};
}

std::string continuity_route_error(std::string_view code, std::string message) {
    if (starts_with_any(message, {"unauthorized_session:", "revoked_session:", "expired_session:", "forbidden_scope:",
                                  "request_replay:", "invalid_request_signature:", "invalid_event_signature:",
                                  "pairing_repair_required:", "continuity_stream_reset_running:"}))
        return message;
    if (message.starts_with("Continuity idempotency key")) return "idempotency_conflict: " + message;
    return std::string(code) + ": " + message;
}

Result<json::Value> json_body(std::string_view body) {
    if (body.empty()) return json::Value::object();
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    auto parsed = json::parse_strict(body, options);
    if (!parsed) return fail("invalid_json: request body is not valid JSON");
    return std::move(*parsed);
}

std::optional<std::string> json_string(const json::Value& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    const auto found = value.find(name);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    const std::string_view trimmed = unicode::trim_whitespace(found->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace talix::ondova::listener
