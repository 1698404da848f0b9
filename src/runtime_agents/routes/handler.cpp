// The runtime-agent route chain.
#include "runtime_agents/routes/handler.h"

#include "accounts/account_authority.h"
#include "ondova/identity.h"
#include "ondova/identity/signature.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/trusted_device_verifier.h"
#include "runtime_agents/environment.h"
#include "runtime_agents/route_errors.h"
#include "runtime_agents/routes/operations.h"
#include "runtime_agents/routes/request_rules.h"
#include "runtime_agents/store.h"
#include "storage/sqlite.h"

namespace talix::runtime_agents::routes {

namespace {

namespace authority = accounts::authority;
using ondova::listener::HttpRequest;
using ondova::listener::RouteReply;

constexpr RouteSpec ROUTE_SPECS[] = {
    {"catalog", Route::catalog, "sync.pull", false},
    {"connect", Route::connect, "sync.push", true},
    {"disconnect", Route::disconnect, "sync.push", true},
    {"turns/submit", Route::submit, "sync.push", true},
    {"turns/events", Route::events, "sync.pull", true},
    {"turns/cancel", Route::cancel, "sync.push", true},
    {"pairing/renew", Route::renew, "sync.pull", false},
};

ApiResult<json::Value> run_operation(const RouteSpec& route, const std::shared_ptr<RuntimeAgentsEnv>& env,
                                     storage::Connection& database, const authority::ActiveAccountAuthority& account,
                                     const VerifiedCaller& caller, const json::Value& body) {
    const std::string& owner = account.owner_account_ref;
    switch (route.route) {
        case Route::catalog: return catalog(*env, database, owner);
        case Route::connect: return connect(*env, database, owner, caller.device_id, body);
        case Route::disconnect: return disconnect(env, database, owner, body);
        case Route::submit: return submit(env, database, account, caller.device_id, body);
        case Route::events: return events(database, account, caller.session_id, body);
        case Route::cancel: return cancel(env, database, owner, body);
        case Route::renew: return renew(database, owner, caller, body);
    }
    return std::unexpected(ApiError::busy("TALIX OS built an invalid response."));
}

// Authentication under the transition lock: the active authority, the
// signed request, the authority again.
ApiResult<std::pair<authority::ActiveAccountAuthority, VerifiedCaller>> authenticate(
    storage::Connection& database, const HttpRequest& request, std::string_view path, const CheckedRequest& checked) {
    auto lock = authority::transition();
    if (!lock) return std::unexpected(ApiError::busy("TALIX OS is switching accounts. Try again."));
    auto account = authority::active(database);
    if (!account) return std::unexpected(auth_error(account.error()));
    auto device = ondova::listener::authenticate_signed_continuity_request(
        database, *account, request.headers, path, checked.body, checked.route->scope, checked.request_id);
    if (!device) return std::unexpected(auth_error(device.error()));
    if (auto unchanged = authority::assert_unchanged(database, *account); !unchanged)
        return std::unexpected(auth_error(unchanged.error()));
    return std::pair{*account, VerifiedCaller{device->trusted_device_id, device->session_id,
                                              device->device_binding_key_id}};
}

}  // namespace

bool RateLimiter::check(std::string_view key, std::uint32_t limit, Instant now) {
    std::erase_if(m_windows, [&](const auto& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.first) >= RATE_WINDOW;
    });
    auto [window, inserted] = m_windows.try_emplace(std::string(key), now, 0U);
    if (window->second.second >= limit) return false;
    ++window->second.second;
    return true;
}

Poisonable<RateLimiter>& limiter() {
    static Poisonable<RateLimiter> shared;
    return shared;
}

const RouteSpec* match_route(std::string_view path) {
    if (path == PAIRING_RENEW_PATH) return &ROUTE_SPECS[6];
    if (!path.starts_with(BASE_PATH)) return nullptr;
    const std::string_view name = path.substr(BASE_PATH.size());
    for (const RouteSpec& spec : ROUTE_SPECS)
        if (spec.name == name) return &spec;
    return nullptr;
}

ApiResult<CheckedRequest> check_request(std::string_view path, std::string_view body_bytes) {
    CheckedRequest checked;
    checked.route = match_route(path);
    if (checked.route == nullptr)
        return std::unexpected(ApiError::make(404, "invalid_request", "Unknown runtime agents route."));
    auto parsed = json::parse_strict(body_bytes);
    if (!parsed) return std::unexpected(ApiError::invalid("The request body is not JSON."));
    if (!parsed->is_object()) return std::unexpected(ApiError::invalid("The request body is not a JSON object."));
    checked.body = std::move(*parsed);
    const auto protocol = checked.body.find("protocolId");
    if (protocol != checked.body.end() && protocol->is_string()) checked.protocol_id = protocol->get<std::string>();
    if (checked.route->route == Route::renew) {
        if (checked.protocol_id && *checked.protocol_id != RENEWAL_PROTOCOL_ID && *checked.protocol_id != PROTOCOL_ID)
            return std::unexpected(ApiError::invalid("Unsupported renewal protocol."));
    } else if (checked.protocol_id != PROTOCOL_ID) {
        return std::unexpected(ApiError::invalid("Unsupported runtime agents protocol."));
    }
    auto request_id = wire_id(checked.body, "requestId");
    if (!request_id) return std::unexpected(request_id.error());
    checked.request_id = std::move(*request_id);
    if (auto account = body_str(checked.body, "accountRef"); !account) return std::unexpected(account.error());
    return checked;
}

RouteReply error_response(const ApiError& error) {
    json::Value body = json::Value::object();
    body["error"] = json::Value{{"code", error.code}, {"message", error.message}};
    return RouteReply{error.status, std::move(body)};
}

Result<void> sign_with_installation_key(storage::Connection& database, json::Value& reply) {
    ondova::identity::OsOndovaSigningKeyStore keys;
    const auto installation = TRY(ondova::identity::ensure_checked_ondova_installation_identity(database, keys));
    const auto key = TRY(ondova::identity::ondova_signing_key(installation, keys));
    reply["responderDeviceId"] = installation.device_id;
    reply.erase("signature");
    reply["signature"] = TRY(ondova::identity::sign_ondova_value(reply, key, installation.public_key.key_id));
    return {};
}

RouteReply handle(const HttpRequest& request, std::string_view path) {
    return handle_inner(RuntimeAgentsEnv::production(), request, path);
}

RouteReply handle_inner(const Result<std::shared_ptr<RuntimeAgentsEnv>>& env, const HttpRequest& request,
                        std::string_view path) {
    if (!env) return error_response(ApiError::busy(env.error()));
    auto checked = check_request(path, request.body);
    if (!checked) return error_response(checked.error());
    auto opened = (*env)->open_db();
    if (!opened) return error_response(storage(opened.error()));
    storage::Connection& database = *opened;

    auto authenticated = authenticate(database, request, path, *checked);
    if (!authenticated) return error_response(authenticated.error());
    const auto& [account, caller] = *authenticated;

    const bool events_route = checked->route->route == Route::events;
    const std::string key = std::string(events_route ? "events\n" : "requests\n") + caller.key_id;
    const auto now = (*env)->monotonic_now();
    auto counted = limiter().with_locked(LIMITER_POISONED, [&](RateLimiter& windows) {
        return windows.check(key, events_route ? EVENTS_LIMIT : REQUEST_LIMIT, now);
    });
    if (!counted || !*counted) return error_response(ApiError::make(429, "rate_limited", RATE_LIMITED));

    if (checked->route->switch_checked) {
        auto enabled = store::phone_agents_enabled(database, account.owner_account_ref);
        if (!enabled) return error_response(storage(enabled.error()));
        if (!*enabled) return error_response(ApiError::disabled());
    }

    auto value = run_operation(*checked->route, *env, database, account, caller, checked->body);
    if (!value) return error_response(value.error());
    if (!value->is_object()) return error_response(ApiError::busy("TALIX OS built an invalid response."));
    (*value)["protocolId"] = checked->route->route == Route::renew && checked->protocol_id
                                 ? *checked->protocol_id
                                 : std::string(PROTOCOL_ID);
    (*value)["requestId"] = checked->request_id;
    (*value)["accountRef"] = account.owner_account_ref;
    (*value)["requestingDeviceId"] = caller.device_id;
    value->erase("signature");
    if (auto signed_reply = sign_with_installation_key(database, *value); !signed_reply)
        return error_response(ApiError::busy("TALIX OS could not sign its response. Try again."));
    return RouteReply{200, std::move(*value)};
}

}  // namespace talix::runtime_agents::routes
