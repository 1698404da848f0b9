#include "runtime_agents/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/unicode.h"
#include "ondova/outbound.h"
#include "storage/sqlite.h"
#include "velmarr/backends/discovery.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::runtime_agents {

namespace {

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> platform_home() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

// A trimmed candidate, or none when blank.
std::optional<std::string> present(std::string_view text) {
    const std::string_view trimmed = unicode::trim_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> hostname_file_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return present(text);
}

// Runs a probe; a probe that throws answers nothing.
std::optional<std::pair<bool, bool>> guarded_probe(const RuntimeAgentsEnv& env, std::string_view runtime_id) {
    try {
        return env.probe_runtime ? env.probe_runtime(runtime_id) : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::shared_ptr<RuntimeAgentsEnv>& published_env() {
    static std::shared_ptr<RuntimeAgentsEnv> env;
    return env;
}

std::mutex& published_env_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

std::string host_label_from(const std::optional<std::string>& computername, const std::optional<std::string>& hostname,
                            const std::filesystem::path& hostname_file) {
    std::optional<std::string> chosen;
    if (computername && unicode::is_valid_utf8(*computername))
        chosen = present(*computername);
    else if (hostname && unicode::is_valid_utf8(*hostname))
        chosen = present(*hostname);
    if (!chosen) chosen = hostname_file_text(hostname_file);
    if (!chosen) return std::string(DEFAULT_HOST_LABEL);
    return chosen->substr(0, chosen->find('.'));
}

std::shared_ptr<RuntimeAgentsEnv> RuntimeAgentsEnv::make(std::filesystem::path home, std::string host_label) {
    auto env = std::make_shared<RuntimeAgentsEnv>();
    env->home = std::move(home);
    env->host_label = std::move(host_label);
    env->open_db = []() -> Result<storage::Connection> {
        const auto root = TRY(workspace::workspace_root());
        return workspace::open_database(root);
    };
    env->resolve_claude = [] { return velmarr::resolve_binary(velmarr::RuntimeKind::ClaudeCode); };
    env->resolve_codex = [] { return velmarr::resolve_codex_binary(); };
    env->probe_runtime = [](std::string_view runtime_id) { return velmarr::probe_paired_runtime(runtime_id); };
    env->ring_doorbell = [](std::string seed) {
        ondova::outbound::notify_peer_state_changed(std::move(seed));
    };
    return env;
}

Result<std::shared_ptr<RuntimeAgentsEnv>> RuntimeAgentsEnv::production() {
    {
        std::lock_guard lock(published_env_lock());
        if (published_env()) return published_env();
    }
    const auto home = platform_home();
    if (!home) return fail(std::string(NO_HOME_FOLDER));
    auto built = make(*home, host_label_from(environment_variable("COMPUTERNAME"), environment_variable("HOSTNAME"),
                                             "/etc/hostname"));
    // Built outside the lock; the first to publish wins and the others
    // drop their copy.
    std::lock_guard lock(published_env_lock());
    if (!published_env()) published_env() = std::move(built);
    return published_env();
}

std::filesystem::path RuntimeAgentsEnv::agents_root() const { return home / "TALIX OS" / "Agents"; }

std::vector<ProbeResult> RuntimeAgentsEnv::probe_runtimes() {
    if (auto cache = m_probe_cache.lock(PROBE_CACHE_POISONED); cache && (*cache)->taken) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(monotonic_now() - (*cache)->taken->first);
        if (elapsed < PROBE_CACHE_LIFETIME) return (*cache)->taken->second;
    }

    constexpr std::size_t COUNT = std::size(PROBED_RUNTIMES);
    std::optional<std::pair<bool, bool>> answers[COUNT];
    {
        std::vector<std::jthread> probes;
        for (std::size_t i = 0; i < COUNT; ++i) {
            try {
                probes.emplace_back([this, &answers, i] { answers[i] = guarded_probe(*this, PROBED_RUNTIMES[i]); });
            } catch (const std::system_error&) {
                // No thread for this probe: it runs here.
                answers[i] = guarded_probe(*this, PROBED_RUNTIMES[i]);
            }
        }
    }  // joins every probe

    std::vector<ProbeResult> results;
    for (std::size_t i = 0; i < COUNT; ++i) {
        const auto& answer = answers[i];
        results.push_back(ProbeResult{std::string(PROBED_RUNTIMES[i]), answer && answer->first,
                                      answer && answer->first && answer->second});
    }
    if (auto cache = m_probe_cache.lock(PROBE_CACHE_POISONED)) (*cache)->taken.emplace(monotonic_now(), results);
    return results;
}

void RuntimeAgentsEnv::forget_probe_cache() {
    if (auto cache = m_probe_cache.lock(PROBE_CACHE_POISONED)) (*cache)->taken.reset();
}

std::string_view runtime_label(std::string_view runtime_id) {
    if (runtime_id == "claude") return "Claude";
    if (runtime_id == "codex") return "Codex";
    return "Grok";
}

std::string_view runtime_product(std::string_view runtime_id) {
    if (runtime_id == "claude") return "Claude Code";
    if (runtime_id == "codex") return "Codex CLI";
    return "Grok CLI";
}

json::Value runtime_entry(std::string_view runtime_id, bool installed, bool signed_in) {
    const bool ready = installed && signed_in;
    const bool runnable = runtime_id == "claude" || runtime_id == "codex";
    const std::string product(runtime_product(runtime_id));
    const std::string_view state = !installed ? "not_installed" : ready ? "ready" : "signed_out";
    std::string detail;
    if (!runnable)
        detail = "Coming soon";
    else if (ready)
        detail = product + " \u00B7 signed in";
    else if (!installed)
        detail = "Install " + product + " on this computer, then try again.";
    else
        detail = "Sign in to " + product + " on this computer, then try again.";
    return json::Value{{"runtimeId", runtime_id},     {"label", runtime_label(runtime_id)},
                       {"product", product},          {"state", state},
                       {"installed", installed},      {"signedIn", ready},
                       {"connectable", runnable && ready}, {"permissionMode", "native"},
                       {"detail", detail}};
}

}  // namespace talix::runtime_agents
