#include "support/account_service_standin.h"

#include <algorithm>
#include <atomic>
#include <random>

#include <fmt/format.h>
#include <sodium.h>

#include "base/json.h"

namespace talix::test {
namespace {

constexpr std::string_view LOGIN_PATH = "/api/v1/auth/login";
constexpr std::string_view REFRESH_PATH = "/api/v1/auth/refresh";
constexpr std::string_view LOGOUT_PATH = "/api/v1/auth/logout";
constexpr std::string_view PROBE_PATH = "/api/v1/auth/session";

std::string doorbell_id_of(std::string_view body) {
    auto value = json::parse_strict(body);
    if (!value || !value->is_object()) return {};
    auto found = value->find("client_doorbell_id");
    return found != value->end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string replace_all(std::string text, std::string_view mark, std::string_view with) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size()))
        text.replace(at, mark.size(), with);
    return text;
}

std::string random_hex(std::size_t bytes) {
    static thread_local std::random_device device;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", device() & 0xff);
    return out;
}

HttpResponse json_reply(int status, const json::Value& value) {
    return HttpResponse{status, {{"Content-Type", "application/json"}}, value.dump()};
}

HttpResponse error_reply(int status, std::string_view code, std::string_view message) {
    return json_reply(status, json::Value{{"ok", false}, {"error", {{"code", code}, {"message", message}}}});
}

std::optional<std::string> bearer(const HttpRequest& request) {
    auto header = request.header("Authorization");
    constexpr std::string_view SCHEME = "Bearer ";
    if (!header || !header->starts_with(SCHEME) || header->size() == SCHEME.size()) return std::nullopt;
    return header->substr(SCHEME.size());
}

bool is_json_post(const HttpRequest& request) {
    auto type = request.header("Content-Type");
    return request.method == "POST" && type && *type == "application/json";
}

json::Value session_reply(const AccountServiceStandin::Session& session, std::string_view email,
                          std::int64_t access_lifetime) {
    return json::Value{{"ok", true},
                       {"account", {{"id", session.account_id}, {"email", email}}},
                       {"access_token", session.access_token},
                       {"refresh_token", session.refresh_token},
                       {"token_type", "Bearer"},
                       {"expires_in", access_lifetime},
                       {"refresh_expires_in", 2592000}};
}

}  // namespace

using Fault = AccountServiceStandin::Fault;

Fault Fault::unauthorized(std::string code, std::string message) {
    json::Value body{{"ok", false}, {"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
    return Fault{Kind::reply, 401, body.dump(), {}};
}
Fault Fault::ok_false(std::string error) {
    json::Value body{{"ok", false}, {"error", std::move(error)}};
    return Fault{Kind::reply, 200, body.dump(), {}};
}
Fault Fault::non_json(int status) {
    return Fault{Kind::reply, status, "<html><body>Service temporarily unavailable</body></html>", {}};
}
Fault Fault::answer(int status, std::string body) { return Fault{Kind::reply, status, std::move(body), {}}; }
Fault Fault::redirect() { return Fault{Kind::redirect, 302, {}, {}}; }
Fault Fault::different_account() { return Fault{Kind::different_account, 200, {}, {}}; }
Fault Fault::missing_access_token() { return Fault{Kind::missing_access_token, 200, {}, {}}; }
Fault Fault::delay_by(std::chrono::milliseconds duration) { return Fault{Kind::delay, 200, {}, duration}; }
Fault Fault::reset() { return Fault{Kind::reset, 0, {}, {}}; }
Fault Fault::oversize(std::size_t bytes, bool announce_length) {
    Fault fault{Kind::oversize, 200, {}, {}};
    fault.bytes = bytes;
    fault.announce_length = announce_length;
    return fault;
}
Fault Fault::trickle(std::chrono::milliseconds interval) { return Fault{Kind::trickle, 200, {}, interval}; }

Result<std::unique_ptr<AccountServiceStandin>> AccountServiceStandin::start(std::string email, std::string password,
                                                                            std::int64_t account_id) {
    std::unique_ptr<AccountServiceStandin> standin(new AccountServiceStandin());
    standin->add_account(std::move(email), std::move(password), account_id);
    if (sodium_init() < 0) return fail("libsodium could not be initialised");
    crypto_sign_keypair(standin->m_approval_public.data(), standin->m_approval_secret.data());
    auto* self = standin.get();
    auto server = HttpServer::start_https([self](HttpExchange& exchange) { self->handle(exchange); });
    if (!server) return fail(server.error());
    standin->m_server = std::move(*server);
    return standin;
}

AccountServiceStandin::~AccountServiceStandin() {
    // Handlers use this object: stop them before any member goes.
    if (m_server) m_server->stop();
}

std::string AccountServiceStandin::base_url() const { return fmt::format("https://127.0.0.1:{}", m_server->port()); }

const std::filesystem::path& AccountServiceStandin::ca_file() const { return m_server->ca_file(); }

void AccountServiceStandin::add_account(std::string email, std::string password, std::int64_t account_id) {
    std::lock_guard lock(m_mutex);
    m_accounts[std::move(email)] = Account{std::move(password), account_id};
}

void AccountServiceStandin::fail_next(Route route, Fault fault) {
    std::lock_guard lock(m_mutex);
    m_faults[route].push_back(std::move(fault));
}

std::optional<Fault> AccountServiceStandin::next_fault(Route route) {
    std::lock_guard lock(m_mutex);
    auto& queue = m_faults[route];
    if (queue.empty()) return std::nullopt;
    Fault fault = std::move(queue.front());
    queue.pop_front();
    return fault;
}

AccountServiceStandin::Session AccountServiceStandin::issue_locked(std::int64_t account_id) {
    // A counter keeps tokens unique even if the random source repeated.
    ++m_counter;
    Session session;
    session.account_id = account_id;
    session.access_token = fmt::format("eyJ0eXAiOiJhY2Nlc3MifQ.{}{:08x}.{}", random_hex(16), m_counter, random_hex(16));
    session.refresh_token = fmt::format("eyJ0eXAiOiJyZWZyZXNoIn0.{}{:08x}.{}", random_hex(16), m_counter, random_hex(16));
    m_sessions.push_back(session);
    return session;
}

AccountServiceStandin::Session AccountServiceStandin::issue_session(std::int64_t account_id) {
    std::lock_guard lock(m_mutex);
    return issue_locked(account_id);
}

AccountServiceStandin::Session* AccountServiceStandin::find_by_access_locked(const std::string& token) {
    for (auto& session : m_sessions)
        if (session.access_token == token) return &session;
    return nullptr;
}

void AccountServiceStandin::expire_access_token(const std::string& access_token) {
    std::lock_guard lock(m_mutex);
    if (Session* session = find_by_access_locked(access_token)) session->access_expired = true;
}

void AccountServiceStandin::revoke(const std::string& access_token) {
    std::lock_guard lock(m_mutex);
    if (Session* session = find_by_access_locked(access_token)) session->state = SessionState::revoked;
}

std::vector<AccountServiceStandin::Session> AccountServiceStandin::sessions() const {
    std::lock_guard lock(m_mutex);
    return m_sessions;
}

std::optional<AccountServiceStandin::Session> AccountServiceStandin::session_by_access_token(
    const std::string& access_token) const {
    std::lock_guard lock(m_mutex);
    for (const auto& session : m_sessions)
        if (session.access_token == access_token) return session;
    return std::nullopt;
}

std::size_t AccountServiceStandin::live_session_count() const {
    std::lock_guard lock(m_mutex);
    std::size_t live = 0;
    for (const auto& session : m_sessions)
        if (session.state == SessionState::live) ++live;
    return live;
}

std::vector<std::string> AccountServiceStandin::issued_tokens() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> tokens;
    for (const auto& session : m_sessions) {
        tokens.push_back(session.access_token);
        tokens.push_back(session.refresh_token);
    }
    return tokens;
}

std::size_t AccountServiceStandin::redirect_target_hits() const {
    std::lock_guard lock(m_mutex);
    return m_redirect_hits;
}

std::size_t AccountServiceStandin::requests(Route route) const {
    std::lock_guard lock(m_mutex);
    auto found = m_requests.find(route);
    return found == m_requests.end() ? 0 : found->second;
}

std::size_t AccountServiceStandin::streamed_bytes() const {
    std::lock_guard lock(m_mutex);
    return m_streamed_bytes;
}

void AccountServiceStandin::stream(HttpExchange& exchange, const Fault& fault) {
    {
        std::lock_guard lock(m_mutex);
        m_streamed_bytes = 0;
    }
    auto count = [this](std::size_t sent) {
        std::lock_guard lock(m_mutex);
        m_streamed_bytes += sent;
    };
    if (fault.kind == Fault::Kind::trickle) {
        if (!exchange.begin_chunked(200, {{"Content-Type", "application/json"}})) return;
        // Until the client gives up (or the server stops).
        while (exchange.send_chunk(" ")) {
            count(1);
            if (!exchange.pause(fault.delay)) return;
        }
        return;
    }
    // One block sent again and again: the test never holds the whole body.
    const std::string block(64 * 1024, ' ');
    if (fault.announce_length) {
        if (!exchange.write_raw(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                            "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                            fault.bytes)))
            return;
    } else if (!exchange.begin_chunked(200, {{"Content-Type", "application/json"}})) {
        return;
    }
    std::size_t sent = 0;
    while (sent < fault.bytes) {
        const std::string_view slice(block.data(), std::min(block.size(), fault.bytes - sent));
        const bool written = fault.announce_length ? exchange.write_raw(slice) : exchange.send_chunk(slice);
        if (!written) return;
        sent += slice.size();
        count(slice.size());
    }
    if (!fault.announce_length) exchange.end_chunked();
}

void AccountServiceStandin::handle(HttpExchange& exchange) {
    const HttpRequest& request = exchange.request();
    if (request.path == REDIRECT_TARGET) {
        {
            std::lock_guard lock(m_mutex);
            ++m_redirect_hits;
        }
        exchange.respond(json_reply(200, json::Value{{"ok", true}}));
        return;
    }
    std::optional<Route> route;
    if (request.path == LOGIN_PATH) route = Route::login;
    else if (request.path == REFRESH_PATH) route = Route::refresh;
    else if (request.path == LOGOUT_PATH) route = Route::logout;
    else if (request.path == PROBE_PATH) route = Route::probe;
    else if (request.path == DOORBELL_PATH) route = Route::doorbell;
    else if (request.path == std::string(VOICE_PATH) + "/roster") route = Route::voice_roster;
    else if (request.path == std::string(VOICE_PATH) + "/tts") route = Route::voice_tts;
    else if (request.path == std::string(VOICE_PATH) + "/stt") route = Route::voice_stt;
    std::string transfer_id;
    if (!route && request.path.starts_with(TRANSFERS_PATH)) {
        const std::string rest = request.path.substr(TRANSFERS_PATH.size());
        const auto slash = rest.find('/');
        transfer_id = rest.substr(0, slash);
        const std::string action = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        if (rest == "public-key") route = Route::transfer_public_key;
        else if (rest == "prepare") route = Route::transfer_prepare;
        else if (!transfer_id.empty() && action.empty()) route = Route::transfer_status;
        else if (!transfer_id.empty() && action == "confirm") route = Route::transfer_confirm;
        else if (!transfer_id.empty() && action == "cancel") route = Route::transfer_cancel;
        else if (!transfer_id.empty() && action == "complete") route = Route::transfer_complete;
    }
    if (!route) {
        exchange.respond(error_reply(404, "not_found", "No such route."));
        return;
    }

    {
        std::lock_guard lock(m_mutex);
        ++m_requests[*route];
        if (*route == Route::doorbell) {
            m_doorbell_requests.push_back(DoorbellRequest{request.header("Authorization").value_or(""),
                                                          request.header("Idempotency-Key").value_or(""),
                                                          request.header("Content-Type").value_or(""),
                                                          request.header("User-Agent").value_or(""), request.body,
                                                          std::chrono::steady_clock::now()});
        }
        if (*route >= Route::transfer_public_key)
            m_transfer_requests.push_back(TransferRequest{*route, request.method, request.path,
                                                          request.header("Authorization"),
                                                          request.header("X-Account-Transfer-Approval"),
                                                          request.header("Content-Type"),
                                                          request.header("User-Agent"), request.body});
        if (*route == Route::voice_roster || *route == Route::voice_tts || *route == Route::voice_stt)
            m_voice_requests.push_back(VoiceRequest{request.path, request.header("Authorization").value_or(""),
                                                    request.header("Content-Type").value_or(""), request.body});
    }
    bool different_account = false;
    bool drop_access_token = false;
    if (auto fault = next_fault(*route)) {
        switch (fault->kind) {
            case Fault::Kind::reply: {
                std::string body = fault->body;
                if (*route == Route::doorbell) body = replace_all(std::move(body), DOORBELL_ID_MARK, doorbell_id_of(request.body));
                exchange.respond(HttpResponse{fault->status, {{"Content-Type", "application/json"}}, std::move(body)});
                return;
            }
            case Fault::Kind::redirect:
                exchange.respond(HttpResponse{302, {{"Location", std::string(REDIRECT_TARGET)}}, {}});
                return;
            case Fault::Kind::reset:
                exchange.reset();
                return;
            case Fault::Kind::oversize:
            case Fault::Kind::trickle:
                stream(exchange, *fault);
                return;
            case Fault::Kind::delay:
                if (!exchange.pause(fault->delay)) return;
                break;
            case Fault::Kind::different_account: different_account = true; break;
            case Fault::Kind::missing_access_token: drop_access_token = true; break;
        }
    }

    HttpResponse response;
    switch (*route) {
        case Route::login: response = login(request); break;
        case Route::refresh: response = refresh(request, different_account, drop_access_token); break;
        case Route::logout: response = logout(request); break;
        case Route::probe: response = probe(request); break;
        case Route::doorbell: response = doorbell(request); break;
        case Route::voice_roster:
        case Route::voice_tts:
        case Route::voice_stt: response = voice(*route, request); break;
        case Route::transfer_public_key:
        case Route::transfer_prepare:
        case Route::transfer_confirm:
        case Route::transfer_status:
        case Route::transfer_cancel:
        case Route::transfer_complete: response = transfer_route(*route, request, transfer_id); break;
    }
    exchange.respond(response);
}

HttpResponse AccountServiceStandin::login(const HttpRequest& request) {
    if (!is_json_post(request)) return error_reply(400, "bad_request", "Expected a JSON POST.");
    auto body = json::parse_strict(request.body);
    // The sign-in body is exactly four string members.
    if (!body || !body->is_object() || body->size() != 4 || !(*body)["device_id"].is_string() ||
        !(*body)["device_name"].is_string() || !(*body)["email"].is_string() || !(*body)["password"].is_string())
        return error_reply(400, "bad_request", "Malformed sign-in body.");
    std::lock_guard lock(m_mutex);
    const std::string email = (*body)["email"].get<std::string>();
    auto account = m_accounts.find(email);
    if (account == m_accounts.end() || account->second.password != (*body)["password"].get<std::string>())
        return json_reply(401, json::Value{{"ok", false}, {"error", "Invalid e-mail or password."}});
    Session session = issue_locked(account->second.id);
    return json_reply(200, session_reply(session, email, m_access_lifetime));
}

HttpResponse AccountServiceStandin::refresh(const HttpRequest& request, bool different_account,
                                            bool drop_access_token) {
    if (!is_json_post(request)) return error_reply(400, "bad_request", "Expected a JSON POST.");
    auto body = json::parse_strict(request.body);
    if (!body || !body->is_object() || body->size() != 1 || !(*body)["refresh_token"].is_string())
        return error_reply(400, "bad_request", "Malformed refresh body.");
    const std::string token = (*body)["refresh_token"].get<std::string>();
    std::lock_guard lock(m_mutex);
    if (m_refuse_refreshes)
        return json_reply(401, json::Value{{"ok", false}, {"error", "Refresh token is invalid or expired."}});
    Session* old = nullptr;
    for (auto& session : m_sessions)
        if (session.refresh_token == token) old = &session;
    if (old == nullptr || old->state != SessionState::live)
        return json_reply(401, json::Value{{"ok", false}, {"error", "Refresh token is invalid or expired."}});
    old->state = SessionState::rotated;
    const std::int64_t account_id = old->account_id;  // `old` dangles once a session is added
    Session renewed = issue_locked(account_id);
    json::Value reply = session_reply(renewed, "", m_access_lifetime);
    reply["account"].erase("email");
    if (different_account) reply["account"]["id"] = account_id + 1;
    if (drop_access_token) reply.erase("access_token");
    return json_reply(200, reply);
}

void AccountServiceStandin::set_access_lifetime(std::int64_t seconds) {
    std::lock_guard lock(m_mutex);
    m_access_lifetime = seconds;
}

void AccountServiceStandin::refuse_refreshes(bool refuse) {
    std::lock_guard lock(m_mutex);
    m_refuse_refreshes = refuse;
}

HttpResponse AccountServiceStandin::logout(const HttpRequest& request) {
    if (request.method != "POST") return error_reply(405, "method_not_allowed", "Expected POST.");
    auto token = bearer(request);
    std::lock_guard lock(m_mutex);
    Session* session = token ? find_by_access_locked(*token) : nullptr;
    if (session == nullptr || session->state != SessionState::live)
        return error_reply(401, "invalid_mobile_session", "Session is not valid.");
    if (session->access_expired) return error_reply(401, "expired_mobile_token", "Access token has expired.");
    session->state = SessionState::revoked;
    return json_reply(200, json::Value{{"ok", true}});
}

HttpResponse AccountServiceStandin::probe(const HttpRequest& request) {
    if (request.method != "GET") return error_reply(405, "method_not_allowed", "Expected GET.");
    auto token = bearer(request);
    std::lock_guard lock(m_mutex);
    Session* session = token ? find_by_access_locked(*token) : nullptr;
    if (session == nullptr || session->state != SessionState::live)
        return error_reply(401, "invalid_mobile_session", "Session is not valid.");
    if (session->access_expired) return error_reply(401, "expired_mobile_token", "Access token has expired.");
    return json_reply(200, json::Value{{"ok", true}, {"account", {{"id", session->account_id}}}});
}

std::vector<AccountServiceStandin::DoorbellRequest> AccountServiceStandin::doorbell_requests() const {
    std::lock_guard lock(m_mutex);
    return m_doorbell_requests;
}

std::string AccountServiceStandin::receipt_for(std::string_view id, bool duplicate) {
    static std::atomic<std::uint64_t> counter{0};
    json::Value receipt{{"receipt_id", fmt::format("receipt.standin.{}", ++counter)},
                        {"client_doorbell_id", id},
                        {"status", "received"},
                        {"received_at", "2026-12-18T10:00:00.250+01:00"},
                        {"duplicate", duplicate},
                        {"coalesced", false},
                        {"dispatch_status", "queued"},
                        {"delivery_acknowledged", false}};
    return receipt.dump();
}

HttpResponse AccountServiceStandin::doorbell(const HttpRequest& request) {
    if (!is_json_post(request)) return error_reply(400, "bad_request", "Expected a JSON POST.");
    auto token = bearer(request);
    const std::string id = doorbell_id_of(request.body);
    std::lock_guard lock(m_mutex);
    Session* session = token ? find_by_access_locked(*token) : nullptr;
    if (session == nullptr || session->state != SessionState::live || session->access_expired)
        return error_reply(401, "invalid_mobile_session", "Session is not valid.");
    if (id.empty()) return error_reply(400, "bad_request", "Malformed doorbell notice.");
    const bool duplicate = !m_doorbell_ids.insert(id).second;
    return HttpResponse{200, {{"Content-Type", "application/json"}}, receipt_for(id, duplicate)};
}

std::vector<AccountServiceStandin::VoiceRequest> AccountServiceStandin::voice_requests() const {
    std::lock_guard lock(m_mutex);
    return m_voice_requests;
}

void AccountServiceStandin::set_voice_roster(std::string document) {
    std::lock_guard lock(m_mutex);
    m_voice_roster = std::move(document);
}

void AccountServiceStandin::set_voice_audio(std::string audio) {
    std::lock_guard lock(m_mutex);
    m_voice_audio = std::move(audio);
}

HttpResponse AccountServiceStandin::voice(Route route, const HttpRequest& request) {
    const bool get = route == Route::voice_roster;
    if (request.method != (get ? "GET" : "POST")) return error_reply(405, "method_not_allowed", "Wrong method.");
    auto token = bearer(request);
    std::lock_guard lock(m_mutex);
    Session* session = token ? find_by_access_locked(*token) : nullptr;
    if (session == nullptr || session->state != SessionState::live || session->access_expired)
        return error_reply(401, "invalid_mobile_session", "Session is not valid.");
    if (route == Route::voice_roster) return HttpResponse{200, {{"Content-Type", "application/json"}}, m_voice_roster};
    if (route == Route::voice_tts) {
        auto body = json::parse_strict(request.body);
        if (!body || !body->is_object() || !(*body)["voice_id"].is_string() || !(*body)["text"].is_string())
            return error_reply(400, "bad_request", "Malformed speech body.");
        return HttpResponse{200, {{"Content-Type", "audio/mpeg"}}, m_voice_audio};
    }
    if (request.header("Content-Type").value_or("").rfind("multipart/form-data", 0) != 0)
        return error_reply(400, "bad_request", "Expected a multipart form.");
    return json_reply(200, json::Value{{"text", VOICE_TRANSCRIPT}, {"language_code", "en"}});
}

}  // namespace talix::test
