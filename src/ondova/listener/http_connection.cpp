#include "ondova/listener/http_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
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
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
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
    return RequestLine{std::string(line.substr(0, first)), std::string(target.substr(0, target.find('?')))};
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
    const auto head = read_head(connection);
    if (!head) return reply(connection, 400, error_body("bad_request"));
    const auto line = parse_request_line(*head);
    if (!line) return reply(connection, 400, error_body("bad_request"));
    const std::string_view method = line->method;
    const std::string_view target = line->path;
    if (target != "/health") return reply(connection, 404, error_body("not_found"));
    if (method != "GET") return reply(connection, 405, error_body("method_not_allowed"));
    const HealthReply health = ondova_http_health_payload(record);
    return reply(connection, health.status, health.body);
}

}  // namespace talix::ondova::listener
