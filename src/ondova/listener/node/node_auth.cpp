#include "ondova/listener/node/node_auth.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/unicode.h"

namespace talix::ondova::listener::node {

Result<std::string> node_bearer(const HeaderMap& headers) {
    const auto found = headers.find("authorization");
    if (found == headers.end()) return fail(std::string(MISSING_BEARER));
    const std::string_view value = found->second;
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return fail(std::string(MISSING_BEARER));
    const std::string_view scheme = value.substr(0, space);
    const std::string_view token = unicode::trim_whitespace(value.substr(space + 1));
    if (!unicode::equals_ignoring_ascii_case(scheme, "bearer") || token.empty() || token.size() > MAX_BEARER_BYTES)
        return fail(std::string(INVALID_BEARER));
    return std::string(token);
}

std::uint64_t system_epoch_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

NodeAgentRateLimiter::NodeAgentRateLimiter() : m_clock(system_epoch_seconds) {}
NodeAgentRateLimiter::NodeAgentRateLimiter(Clock clock) : m_clock(clock ? std::move(clock) : system_epoch_seconds) {}

void NodeAgentRateLimiter::set_clock(Clock clock) {
    std::lock_guard lock(m_clock_mutex);
    m_clock = clock ? std::move(clock) : Clock(system_epoch_seconds);
}

std::uint64_t NodeAgentRateLimiter::now() {
    Clock clock;
    {
        std::lock_guard lock(m_clock_mutex);
        clock = m_clock;
    }
    return clock();
}

Result<void> NodeAgentRateLimiter::admit(std::string_view key_id) { return admit_at(key_id, now()); }

Result<void> NodeAgentRateLimiter::admit_at(std::string_view key_id, std::uint64_t now) {
    auto guard = m_mutex.lock(LIMITER_UNAVAILABLE);
    if (!guard) return fail(guard.error());
    const auto age = [now](const NodeAgentRateWindow& w) { return now > w.window_start ? now - w.window_start : 0; };
    std::erase_if(m_windows, [&](const auto& entry) { return age(entry.second) >= RATE_WINDOW_SECONDS; });
    auto found = m_windows.find(key_id);
    if (found == m_windows.end()) found = m_windows.emplace(std::string(key_id), NodeAgentRateWindow{now, 0}).first;
    NodeAgentRateWindow& window = found->second;
    if (age(window) >= RATE_WINDOW_SECONDS) {
        window = NodeAgentRateWindow{now, 1};
        return {};
    }
    if (window.count >= RATE_LIMIT_REQUESTS) return fail(std::string(RATE_LIMITED));
    ++window.count;
    return {};
}

void NodeAgentRateLimiter::clear() {
    PoisonableMutex::Guard guard = m_mutex.lock_ignoring_poison();
    m_windows.clear();
    m_mutex.clear_poison();
}

std::map<std::string, NodeAgentRateWindow, std::less<>> NodeAgentRateLimiter::windows() {
    PoisonableMutex::Guard guard = m_mutex.lock_ignoring_poison();
    return m_windows;
}

NodeAgentRateLimiter& node_agent_rate_limiter() {
    static NodeAgentRateLimiter NODE_AGENT_RATE_LIMITER;
    return NODE_AGENT_RATE_LIMITER;
}

Result<vault::AuthenticatedNodeAgentKey> authorize_node_request(storage::Connection& db,
                                                              std::string_view owner_account_ref,
                                                              const HeaderMap& headers,
                                                              std::string_view required_scope) {
    const std::string token = TRY(node_bearer(headers));
    auto key = TRY(vault::authenticate_node_agent_key(db, owner_account_ref, token, required_scope));
    TRY(node_agent_rate_limiter().admit(key.key_id));
    return key;
}

Result<vault::AuthenticatedNodeAgentKey> authorize_node_request_for_receipt(storage::Connection& db,
                                                                          std::string_view owner_account_ref,
                                                                          const HeaderMap& headers,
                                                                          std::string_view required_scope) {
    const std::string token = TRY(node_bearer(headers));
    auto key = TRY(vault::check_node_agent_key(db, owner_account_ref, token, required_scope));
    TRY(node_agent_rate_limiter().admit(key.key_id));
    return key;
}

std::string safe_workspace_error(std::string_view error) {
    if (error.starts_with("invalid_project_request:") || error.starts_with("project_not_found:"))
        return std::string(error);
    std::fprintf(stderr, "TALIX workspace route failed: %.*s\n", static_cast<int>(error.size()), error.data());
    return std::string(WORKSPACE_REPAIR);
}

Result<std::string> workspace_home() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::string(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::string(found->pw_dir);
    return fail(std::string(WORKSPACE_HOME_MISSING));
}

}  // namespace talix::ondova::listener::node
