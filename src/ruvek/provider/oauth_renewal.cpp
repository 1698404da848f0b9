#include "ruvek/provider/oauth_renewal.h"

#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/unicode.h"
#include "ruvek/provider/redact.h"

namespace talix::ruvek::provider {

namespace {

using Clock = std::chrono::system_clock;


std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

std::string text_of(const json::Value& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Clock::time_point> parse_rfc3339(std::string_view text) {
    std::tm tm{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const std::string copy(text);
    int consumed = 0;
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) != 6)
        return std::nullopt;
    std::string_view rest = text.substr(static_cast<std::size_t>(consumed));
    std::chrono::milliseconds fraction{0};
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        int digits = 0;
        long value = 0;
        while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
            if (digits < 3) value = value * 10 + (rest.front() - '0'), ++digits;
            rest.remove_prefix(1);
        }
        while (digits < 3) value *= 10, ++digits;
        fraction = std::chrono::milliseconds(value);
    }
    if (rest != "Z") return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t seconds = timegm(&tm);
    return Clock::from_time_t(seconds) + fraction;
}

// One lock per stored credential, for the life of the process.
std::shared_ptr<std::mutex> renewal_lock(const std::string& key) {
    static auto* guard = new std::mutex;
    static auto* locks = new std::map<std::string, std::shared_ptr<std::mutex>>;
    std::lock_guard lock(*guard);
    auto& slot = (*locks)[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

bool host_on_domain(std::string_view url, std::string_view domain) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme) || domain.empty()) return false;
    std::string_view rest = url.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.empty() && rest.front() == '[') return false;
    rest = rest.substr(0, rest.find(':'));
    std::string host(rest);
    for (auto& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (host == domain) return true;
    return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::string form_value(std::string_view name, std::string_view value) {
    return std::string(name) + "=" + url_escape(value);
}

}  // namespace

Result<SecretString> oauth_access_token(const json::Value& payload) {
    const std::string token = text_of(payload, "access_token");
    if (unicode::is_ascii_blank(token)) return fail("OAuth token payload did not include an access token.");
    return SecretString(token);
}

std::string rfc3339_millis(Clock::time_point when) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, millis % 1000);
}

Result<OAuthSession> OAuthSession::open(std::shared_ptr<RuvekCredentialSource> source, std::string service,
                                        std::string reference, SecretString payload_text, ProviderRoute route,
                                        std::string trusted_xai_domain) {
    OAuthSession session;
    session.m_source = std::move(source);
    session.m_service = std::move(service);
    session.m_reference = std::move(reference);
    session.m_route = route;
    session.m_trusted_xai_domain = std::move(trusted_xai_domain);
    TRY(session.adopt(std::move(payload_text)));
    return session;
}

Result<void> OAuthSession::adopt(SecretString payload_text) {
    auto payload = json::parse_strict(payload_text.reveal());
    if (!payload || !payload->is_object()) return fail("Unable to parse saved OAuth token payload.");
    auto token = TRY(oauth_access_token(*payload));
    m_access_token = std::move(token);
    m_payload_text = std::move(payload_text);
    return {};
}

bool OAuthSession::expires_soon() const {
    auto payload = json::parse_strict(m_payload_text.reveal());
    if (!payload) return false;
    auto talix = payload->find("_talix");
    if (talix == payload->end()) return false;
    auto at = parse_rfc3339(text_of(*talix, "expiresAt"));
    return at && *at - OAUTH_RENEWAL_MARGIN <= Clock::now();
}

bool OAuthSession::renewable() const {
    auto payload = json::parse_strict(m_payload_text.reveal());
    if (!payload) return false;
    auto talix = payload->find("_talix");
    return talix != payload->end() && !unicode::is_ascii_blank(text_of(*payload, "refresh_token")) &&
           !unicode::is_ascii_blank(text_of(*talix, "tokenUrl")) && !unicode::is_ascii_blank(text_of(*talix, "clientId"));
}

Result<void> OAuthSession::renew(const SecretString& stale, const HttpLimits& limits) {
    auto lock = renewal_lock(m_service + '\n' + m_reference);
    std::lock_guard hold(*lock);
    return renew_locked(stale, limits);
}

Result<void> OAuthSession::renew_locked(const SecretString& stale, const HttpLimits& limits) {
    const std::string provider(m_route.display_name());
    // Another run may have renewed it since this client loaded it.
    auto stored_text = TRY(m_source->load(m_service, m_reference));
    TRY(adopt(std::move(stored_text)));
    if (m_access_token.reveal() != stale.reveal() && !expires_soon()) return {};

    auto payload = json::parse_strict(m_payload_text.reveal());
    if (!payload) return fail("Unable to parse saved OAuth token payload.");
    const json::Value talix = payload->contains("_talix") ? payload->at("_talix") : json::Value::object();
    std::string refresh_token = text_of(*payload, "refresh_token");
    const std::string token_url = text_of(talix, "tokenUrl");
    const std::string client_id = text_of(talix, "clientId");
    const std::string client_secret = text_of(talix, "clientSecret");
    const bool xai = m_route.kind == RouteKind::grok;
    const std::string expired = fmt::format("The {} sign-in has expired and cannot be renewed. Sign in again.", provider);
    if (unicode::is_ascii_blank(refresh_token)) {
        secure_wipe(refresh_token);
        if (xai) return fail("xAI sign-in can no longer be renewed (refresh_token_missing). Sign in to xAI again.");
        return fail(expired);
    }
    if (unicode::is_ascii_blank(token_url) || unicode::is_ascii_blank(client_id)) return fail(expired);
    if (xai ? !host_on_domain(token_url, m_trusted_xai_domain) : !token_url.starts_with("https://"))
        return fail(xai ? std::string("Unable to renew the xAI sign-in: Untrusted xAI OAuth endpoint (HTTP 0)")
                        : fmt::format("The stored {} token endpoint is not allowed. Sign in again.", provider));

    HttpCall call;
    call.url = token_url;
    call.content_type = "application/x-www-form-urlencoded";
    call.headers.push_back("Accept: application/json");
    call.body = form_value("grant_type", "refresh_token") + "&" + form_value("client_id", client_id) + "&" +
                form_value("refresh_token", refresh_token);
    if (!unicode::is_ascii_blank(client_secret)) call.body += "&" + form_value("client_secret", client_secret);
    HttpLimits token_limits = limits;
    token_limits.timeout = std::min<std::chrono::milliseconds>(limits.timeout, std::chrono::seconds(30));
    token_limits.max_body_bytes = 1024 * 1024;
    const std::vector<std::string> secrets = {refresh_token, client_secret, std::string(stale.reveal())};
    auto reply = http_exchange(call, token_limits, provider + " sign-in renewal");
    if (!reply) {
        std::string message = redact_sensitive(reply.error(), secrets);
        secure_wipe(refresh_token);
        if (xai) return fail("Unable to renew the xAI sign-in: " + message + " (HTTP 0)");
        return fail(message);
    }
    auto answer = json::parse_strict(reply->body, {.max_depth = 64, .duplicate_keys = json::DuplicateKeys::last_wins});
    const bool is_object = answer && answer->is_object();
    const long status = reply->status;
    const bool ok = status >= 200 && status < 300 && is_object && !unicode::is_ascii_blank(text_of(*answer, "access_token"));
    if (!ok) {
        secure_wipe(reply->body);
        const std::string code = is_object ? redact_sensitive(trimmed(text_of(*answer, "error")), secrets) : std::string();
        const std::string description =
            is_object ? redact_sensitive(trimmed(text_of(*answer, "error_description")), secrets) : std::string();
        secure_wipe(refresh_token);
        if (xai) {
            if (status == 403)
                return fail("Your xAI plan does not allow this session: " +
                            (description.empty() ? std::string("xai_oauth_tier_denied") : description));
            if (status == 400 || status == 401)
                return fail("xAI sign-in can no longer be renewed (" + (code.empty() ? std::string("xai_refresh_failed") : code) +
                            "). Sign in to xAI again.");
            return fail(fmt::format("Unable to renew the xAI sign-in: {} (HTTP {})",
                                    code.empty() ? std::string("refresh_failed") : code, status));
        }
        return fail(fmt::format("Unable to renew the {} sign-in (HTTP {}): {}. Sign in again.", provider, status,
                                code.empty() ? std::string("refresh_failed") : code));
    }
    secure_wipe(reply->body);

    // The new payload: the endpoint's answer, the refresh token kept when it
    // sent none, and "_talix" rewritten for the new expiry.
    json::Value renewed = std::move(*answer);
    if (unicode::is_ascii_blank(text_of(renewed, "refresh_token"))) renewed["refresh_token"] = refresh_token;
    secure_wipe(refresh_token);
    json::Value new_talix = talix.is_object() ? talix : json::Value::object();
    new_talix["provider"] = std::string(m_route.label());
    const auto now = Clock::now();
    new_talix["obtainedAt"] = rfc3339_millis(now);
    new_talix.erase("expiresAt");
    if (auto expires = renewed.find("expires_in");
        expires != renewed.end() && expires->is_number_integer() && expires->get<std::int64_t>() > 0 &&
        expires->get<std::int64_t>() < std::int64_t{100} * 365 * 24 * 3600)
        new_talix["expiresAt"] = rfc3339_millis(now + std::chrono::seconds(expires->get<std::int64_t>()));
    renewed["_talix"] = std::move(new_talix);
    auto text = json::write_compact(renewed);
    if (!text) return fail(fmt::format("Unable to store the renewed {} sign-in.", provider));
    SecretString new_payload(std::move(*text));
    if (auto stored = m_source->store(m_service, m_reference, new_payload.reveal()); !stored)
        return fail(fmt::format("Unable to store the renewed {} sign-in: {}", provider, stored.error()));
    return adopt(std::move(new_payload));
}

}  // namespace talix::ruvek::provider
