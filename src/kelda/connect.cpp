#include "kelda/connect.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/unicode.h"
#include "crypto/uuid.h"
#include "kelda/identity.h"
#include "ondova/listener/listener.h"
#include "process/command.h"
#include "process/lossy_utf8.h"
#include "skills_catalog/marks.h"
#include "vault/agent_key_vocabulary.h"
#include "vault/authority.h"
#include "vault/store.h"
#include "vault/vocabulary.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::vault {
namespace {

using kelda::KeldaCheck;
using Outcome = KeldaCheck::Outcome;

constexpr std::array<std::string_view, 9> KELDA_SCOPES = {
    "brain:read",  "brain:search", "brain:propose", "skills:list",  "skills:read",
    "skills:publish", "skills:propose", "rules:read", "rules:propose"};
constexpr std::string_view NOT_CHANGED_MARKER = "NOT changed \xE2\x80\x94 ";
constexpr auto LOCK_POLL = std::chrono::milliseconds(20);

// Bytes that are wiped when the runtime's turn ends.
class WipedBytes {
public:
    WipedBytes() = default;
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { wipe(); }
    void set(std::string bytes) {
        wipe();
        m_bytes = std::move(bytes);
        m_held = true;
    }
    void wipe() {
        ::explicit_bzero(m_bytes.data(), m_bytes.size());
        m_bytes.clear();
        m_held = false;
    }
    const std::string* get() const { return m_held ? &m_bytes : nullptr; }

private:
    std::string m_bytes;
    bool m_held = false;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string label_host() {
    if (auto host = os_hostname()) return *host;
    const char* variable = std::getenv("HOSTNAME");
    if (variable != nullptr && unicode::is_valid_utf8(variable)) return variable;
    return "This Computer";
}

std::vector<NodeAgentKeyEntry> runtime_active_keys(const std::vector<NodeAgentKeyEntry>& entries,
                                                   const std::vector<std::string>& bases) {
    std::vector<NodeAgentKeyEntry> out;
    for (const auto& entry : entries)
        if (entry.state == "active" && kelda::kelda_agent_id_matches_any(entry.agent_id, bases)) out.push_back(entry);
    return out;
}

struct ConnectContext {
    const std::filesystem::path& root;
    const std::filesystem::path& tool;
    const std::filesystem::path& home;
    VaultAuthorityIntent intent;
    storage::Connection& db;
    std::string host;
    std::string installation_id;
    bool requested_by_agent;
};

// One runtime's turn of the flow, from its key list to its result.
class RuntimeTurn {
public:
    RuntimeTurn(ConnectContext& ctx, std::string id, std::string_view display)
        : m_ctx(ctx), m_id(std::move(id)), m_display(display),
          m_config(kelda_brain_config_path(ctx.home, m_id)),
          m_bases(kelda::kelda_agent_bases(m_id, ctx.installation_id)) {}

    KeldaConnectionResult run() {
        auto entries = with_authorized_vault_command_at(
            m_ctx.root, m_ctx.intent,
            [](VaultStore& store) -> Result<std::vector<NodeAgentKeyEntry>> { return store.node_agent_key_entries(); });
        if (!entries) return failed(entries.error());
        const auto keys = runtime_active_keys(*entries, m_bases);

        std::optional<NodeAgentKeyEntry> candidate;
        KeldaCheck outcome;
        for (const auto& key : keys) {
            auto check = kelda::kelda_check(m_ctx.tool, m_config, key.agent_id);
            if (!candidate || check.outcome == Outcome::Verified) {
                candidate = key;
                outcome = check;
            }
            if (check.outcome == Outcome::Verified) break;
        }
        if (!candidate) return mint_and_configure();
        switch (outcome.outcome) {
            case Outcome::Failed:
                return failed("Active Vault key or grant does not verify yet: " + outcome.message +
                              "; retry talix connect");
            case Outcome::Rejected:
            case Outcome::Unconfigured: {
                auto revoked = revoke_in_vault(candidate->key_id, candidate->revision);
                if (!revoked) return failed(revoked.error());
                return mint_and_configure();
            }
            case Outcome::Verified:
                break;
        }
        if (kelda::kelda_agent_id_matches(candidate->agent_id, m_bases.front())) return refresh(*candidate);
        // Only an older installation's key verifies: keep its grant's bytes
        // to put back should the new grant fail.
        if (auto bytes = read_prior_kelda_grant(m_config)) m_prior.set(std::move(*bytes));
        m_older_verified = true;
        return mint_and_configure();
    }

private:
    KeldaConnectionResult result(std::string_view state, std::string detail) const {
        return {m_id, std::string(state), std::move(detail)};
    }
    KeldaConnectionResult failed(std::string detail) const { return result("failed", std::move(detail)); }

    Result<void> revoke_in_vault(const std::string& key_id, std::int64_t revision) {
        return with_authorized_vault_command_at(m_ctx.root, m_ctx.intent, [&](VaultStore& store) -> Result<void> {
            return revoke_failed_kelda_mint(store, key_id, revision);
        });
    }

    KeldaConnectionResult refresh(const NodeAgentKeyEntry& key) {
        auto refreshed = refresh_existing_kelda_config(m_ctx.tool, m_ctx.home, m_config, m_id);
        std::string state = refreshed ? "already_connected" : "needs_attention";
        std::string detail = "Existing Vault key and local grant verified";
        if (!refreshed)
            detail += "; configuration refresh failed: " + refreshed.error();
        else if (*refreshed)
            detail += " (configuration refreshed)";
        auto superseded = revoke_superseded_kelda_keys(m_ctx.root, authority(), m_bases, key.key_id);
        if (!superseded) {
            state = "needs_attention";
            detail += "; old installation keys could not be revoked: " + superseded.error();
        }
        return result(state, std::move(detail));
    }

    accounts::authority::ActiveAccountAuthority authority() const {
        accounts::authority::ActiveAccountAuthority out;
        out.owner_account_ref = m_ctx.intent.expected_account_ref;
        out.authority_revision = m_ctx.intent.expected_authority_revision;
        return out;
    }

    KeldaConnectionResult mint_and_configure() {
        auto minted = with_authorized_vault_command_at(
            m_ctx.root, m_ctx.intent, [&](VaultStore& store) -> Result<NodeAgentKeyMutationOutcome> {
                std::vector<std::string> agent_ids;
                for (const auto& entry : TRY(store.node_agent_key_entries())) agent_ids.push_back(entry.agent_id);
                const auto agent_id = kelda::next_kelda_agent_id(agent_ids, m_bases.front());
                const auto request_id = std::string("kelda-") + (m_ctx.requested_by_agent ? "agent-" : "") +
                                        "connect-" + crypto::Uuid::random_v4().hyphenated();
                const auto label = std::string(m_display) + " on " + m_ctx.host +
                                   (m_ctx.requested_by_agent ? " (requested by an agent: talix connect)" : "");
                return store.mint_node_agent_key(request_id, agent_id, label,
                                                 std::vector<std::string>(KELDA_SCOPES.begin(), KELDA_SCOPES.end()));
            });
        if (!minted) return failed(minted.error());
        if (!minted->revealed_key) return failed("Vault did not return the one-time agent key");
        const auto& entry = minted->entry;

        auto init = kelda::run_kelda_init(m_ctx.tool, m_ctx.home, m_config, m_id, minted->revealed_key->reveal());
        minted->revealed_key.reset();
        const bool configured = init && init->status.success() &&
                                (contains(process::lossy_utf8(init->stdout_bytes), "1 configured") ||
                                 contains(process::lossy_utf8(init->stdout_bytes), "1 already correct"));
        if (!configured) return not_configured(init, entry);

        if (auto bound = skills_catalog::grant_local_publisher(m_ctx.db, m_ctx.intent.expected_account_ref,
                                                               entry.key_id, m_id);
            !bound) {
            std::string detail = "Could not bind local skill publisher: " + bound.error();
            if (auto revoked = revoke_in_vault(entry.key_id, entry.revision); !revoked)
                detail += "; automatic Vault key revocation failed: " + revoked.error();
            return failed(std::move(detail));
        }
        const bool instructions_left = contains(process::lossy_utf8(init->stdout_bytes), "instructions left alone");
        const auto check = kelda::kelda_check(m_ctx.tool, m_config, entry.agent_id);
        std::string message;
        switch (check.outcome) {
            case Outcome::Verified: {
                if (m_older_verified) {
                    if (auto superseded = revoke_superseded_kelda_keys(m_ctx.root, authority(), m_bases, entry.key_id);
                        !superseded)
                        return result("needs_attention",
                                      "New grant verified, but old installation keys could not be revoked: " +
                                          superseded.error());
                }
                std::string detail = instructions_left ? "KELDA memory verified; global instructions were left alone "
                                                         "(see talix init)"
                                     : m_id == "cursor" ? "KELDA memory verified; local Cursor rule configured"
                                                        : "KELDA memory verified through the local listener";
                return result("connected", std::move(detail));
            }
            case Outcome::Failed:
                message = "Configured, but the local listener did not verify this grant; the Vault key was retained "
                          "for retry";
                break;
            case Outcome::Rejected:
            case Outcome::Unconfigured:
                if (auto revoked = revoke_in_vault(entry.key_id, entry.revision); revoked)
                    message = "Desktop rejected the newly minted Vault key; it was revoked";
                else
                    message = "Desktop rejected the newly minted Vault key; revocation failed: " + revoked.error();
                break;
        }
        if (m_prior.get()) {
            if (auto restored = restore_kelda_grant(m_config, *m_prior.get()); restored)
                message += "; prior verified grant restored";
            else
                message += "; prior grant restore failed: " + restored.error();
        }
        return failed(std::move(message));
    }

    KeldaConnectionResult not_configured(const Result<kelda::KeldaChildOutput>& init, const NodeAgentKeyEntry& entry) {
        std::string message = kelda_not_configured_message(init, m_display);
        if (auto revoked = revoke_in_vault(entry.key_id, entry.revision); !revoked)
            message += "; automatic Vault key revocation failed: " + revoked.error();
        if (m_prior.get())
            if (auto restored = restore_kelda_grant(m_config, *m_prior.get()); !restored)
                message += "; could not restore prior grant: " + restored.error();
        return failed(std::move(message));
    }

    ConnectContext& m_ctx;
    std::string m_id;
    std::string_view m_display;
    std::filesystem::path m_config;
    std::vector<std::string> m_bases;
    WipedBytes m_prior;
    bool m_older_verified = false;
};

Result<void> record_agent_receipts(const std::filesystem::path& root, const VaultAuthorityIntent& intent,
                                   const std::vector<KeldaConnectionResult>& results) {
    for (const auto& r : results) {
        TRY(with_authorized_vault_command_at(root, intent, [&](VaultStore& store) -> Result<void> {
            auto& db = store.connection();
            TRY(db.exec("BEGIN DEFERRED"));
            auto written = [&]() -> Result<void> {
                json::Value request = json::Value::object();
                request["runtime"] = r.runtime_id;
                request["state"] = r.state;
                const auto hash = TRY(canonical_request_hash(request));
                TRY(VaultStore::insert_node_agent_key_receipt(
                    db, store.owner_account_ref(), new_agent_key_receipt_id(),
                    "kelda-agent-connect-" + r.runtime_id + "-" + crypto::Uuid::random_v4().hyphenated(), hash,
                    "kelda.connect", std::nullopt, r.state, "requested_by_agent_talix_connect", now()));
                return db.exec("COMMIT");
            }();
            if (!written) (void)db.exec("ROLLBACK");
            return written;
        }));
    }
    return {};
}

}  // namespace

void to_json(json::Ordered& out, const KeldaConnectionResult& result) {
    out = json::Ordered::object();
    out["runtimeId"] = result.runtime_id;
    out["state"] = result.state;
    out["detail"] = result.detail;
}

std::mutex& kelda_connect_lock() {
    static std::mutex lock;
    return lock;
}

std::optional<std::string_view> kelda_runtime_display_name(std::string_view runtime_id) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> NAMES = {{
        {"claude", "Claude Code"}, {"codex", "Codex"}, {"grok", "Grok CLI"}, {"cursor", "Cursor"}, {"dizido", "Dizido"}}};
    for (const auto& [id, name] : NAMES)
        if (id == runtime_id) return name;
    return std::nullopt;
}

std::filesystem::path kelda_brain_config_path(const std::filesystem::path& home, std::string_view runtime_id) {
    return home / (".config/talix-brain/config-" + std::string(runtime_id) + ".json");
}

Result<void> publish_kelda_listener_url(const std::filesystem::path& home) {
    auto server = ondova::listener::ondova_pairing_server_published()
                      ? ondova::listener::ondova_pairing_server_snapshot()
                      : ondova::listener::ensure_ondova_pairing_server();
    if (!server) return fail(server.error());
    const auto host = server->bind_host.find(':') != std::string::npos ? "[" + server->bind_host + "]"
                                                                         : server->bind_host;
    const auto path = home / LISTENER_URL_FILE;
    TRY(files::ensure_private_dir(path.parent_path()));
    const std::string text = "http://" + host + ":" + std::to_string(server->port) + "\n";
    // Most starts find the same address published: that file stays as it is.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0600 &&
        static_cast<std::uint64_t>(info.st_size) == text.size()) {
        auto current = files::read_file_trusted(path, text.size());
        if (current && *current == text) return {};
    }
    return files::atomic_write(path, text, 0600);
}

std::optional<std::string> read_prior_kelda_grant(const std::filesystem::path& config_path) {
    const int fd = ::open(config_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > BRAIN_CONFIG_LIMIT)
        return std::nullopt;
    std::string bytes;
    std::array<char, 8192> piece{};
    for (;;) {
        const auto n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::explicit_bzero(bytes.data(), bytes.size());
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(piece.data(), static_cast<std::size_t>(n));
        if (bytes.size() > BRAIN_CONFIG_LIMIT) {
            ::explicit_bzero(bytes.data(), bytes.size());
            return std::nullopt;
        }
    }
    ::explicit_bzero(piece.data(), piece.size());
    return bytes;
}

std::string kelda_not_configured_message(const Result<kelda::KeldaChildOutput>& run, std::string_view display_name) {
    if (!run) return run.error();
    const auto out = process::lossy_utf8(run->stdout_bytes);
    if (contains(out, "not installed on this machine")) return std::string(display_name) + " is not installed on this computer";
    if (contains(out, "NOT changed")) {
        std::string_view rest = out;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (const auto at = line.find(NOT_CHANGED_MARKER); at != std::string_view::npos)
                return std::string(line.substr(at + NOT_CHANGED_MARKER.size()));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        return "A runtime configuration could not be safely edited";
    }
    return kelda::kelda_child_failure(*run);
}

Result<void> revoke_failed_kelda_mint(VaultStore& store, std::string_view key_id, std::int64_t expected_revision) {
    TRY(store.revoke_node_agent_key("kelda-connect-revoke-" + crypto::Uuid::random_v4().hyphenated(), key_id,
                                    expected_revision));
    return {};
}

Result<void> revoke_superseded_kelda_keys(const std::filesystem::path& root,
                                          const accounts::authority::ActiveAccountAuthority& authority,
                                          const std::vector<std::string>& bases, std::string_view kept_key_id) {
    const VaultAuthorityIntent intent{authority.owner_account_ref, authority.authority_revision};
    return with_authorized_vault_command_at(root, intent, [&](VaultStore& store) -> Result<void> {
        for (;;) {
            const auto entries = TRY(store.node_agent_key_entries());
            const NodeAgentKeyEntry* next = nullptr;
            for (const auto& entry : entries)
                if (entry.state == "active" && entry.key_id != kept_key_id &&
                    kelda::kelda_agent_id_matches_any(entry.agent_id, bases)) {
                    next = &entry;
                    break;
                }
            if (next == nullptr) return {};
            TRY(revoke_failed_kelda_mint(store, next->key_id, next->revision));
        }
    });
}

Result<void> restore_kelda_grant(const std::filesystem::path& config_path, std::string_view bytes) {
    const auto folder = config_path.parent_path().empty() ? std::filesystem::path(".") : config_path.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fail(process::os_error_text(errno));
    UniqueFd dir_fd(dir);
    auto temporary = config_path.filename();
    temporary.replace_extension("restore-" + crypto::Uuid::random_v4().hyphenated());
    const auto target = config_path.filename();
    const int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(process::os_error_text(errno));
    UniqueFd file(fd);
    auto fail_removing = [&](int err) -> Result<void> {
        ::unlinkat(dir, temporary.c_str(), 0);
        return fail(process::os_error_text(err));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_removing(errno);
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail_removing(errno);
    if (::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) return fail_removing(errno);
    // The grant holds a key: make the rename itself durable too.
    if (::fsync(dir) != 0) return fail(process::os_error_text(errno));
    return {};
}

Result<bool> refresh_existing_kelda_config(const std::filesystem::path& tool, const std::filesystem::path& home,
                                           const std::filesystem::path& config_path, std::string_view runtime_id) {
    auto run = TRY(kelda::run_kelda_init(tool, home, config_path, runtime_id, std::nullopt));
    if (!run.status.success()) return fail(kelda::kelda_child_failure(run));
    const auto out = process::lossy_utf8(run.stdout_bytes);
    if (contains(out, "1 configured")) return true;
    if (contains(out, "1 already correct")) return false;
    return fail(kelda::kelda_child_failure(run));
}

Result<std::vector<KeldaConnectionResult>> connect_kelda_runtimes_at_deadline(
    const std::filesystem::path& root, const std::filesystem::path& tool, const std::filesystem::path& home,
    const accounts::authority::ActiveAccountAuthority& authority, const std::vector<std::string>& runtime_ids,
    bool requested_by_agent, kelda::Clock::time_point deadline) {
    std::unique_lock lock(kelda_connect_lock(), std::defer_lock);
    for (;;) {
        if (kelda::Clock::now() >= deadline) {
            std::vector<KeldaConnectionResult> expired;
            for (const auto& id : runtime_ids)
                expired.push_back({id, "timed_out", std::string(CONNECT_LOCK_EXPIRED)});
            return expired;
        }
        if (lock.try_lock()) break;
        std::this_thread::sleep_for(LOCK_POLL);
    }
    kelda::ScopedKeldaDeadline scoped(deadline);
    auto db = TRY(workspace::open_database(root));
    ConnectContext ctx{root, tool, home, {authority.owner_account_ref, authority.authority_revision}, db,
                       label_host(), TRY(kelda::kelda_installation_id_at(root)), requested_by_agent};
    // The tool reads the listener's address from there; without it every
    // check fails and says so, so a failure here is not the flow's.
    (void)publish_kelda_listener_url(home);
    const auto installed = kelda::kelda_runtime_installations(tool, home);

    std::vector<KeldaConnectionResult> results;
    std::set<std::string> seen;
    for (const auto& id : runtime_ids) {
        if (kelda::Clock::now() >= deadline) {
            results.push_back({id, "timed_out", "KELDA connect deadline expired; retry this runtime"});
            continue;
        }
        if (!seen.insert(id).second) continue;
        const auto display = kelda_runtime_display_name(id);
        if (!display) {
            results.push_back({id, "failed", std::string(UNSUPPORTED_RUNTIME)});
            continue;
        }
        if (!installed.contains(id)) {
            results.push_back({id, "not_installed", std::string(*display) + " is not installed on this computer"});
            continue;
        }
        results.push_back(RuntimeTurn(ctx, id, *display).run());
    }
    if (kelda::Clock::now() >= deadline)
        for (auto& r : results)
            if (r.state == "failed" && (contains(r.detail, "timed out") || contains(r.detail, "deadline")))
                r.state = "timed_out";
    if (requested_by_agent) TRY(record_agent_receipts(root, ctx.intent, results));
    return results;
}

Result<std::vector<KeldaConnectionResult>> connect_kelda_runtimes_inner(
    const std::optional<std::filesystem::path>& resource_dir, const std::vector<std::string>& runtime_ids,
    bool requested_by_agent) {
    if (runtime_ids.empty() || runtime_ids.size() > MAX_CONNECT_RUNTIMES) return fail(std::string(SELECT_RUNTIMES));
    const auto tool = TRY(kelda::kelda_cli_path(resource_dir));
    const auto root = TRY(workspace::workspace_root());
    auto db = TRY(workspace::open_database(root));
    const auto authority = TRY(accounts::authority::active(db));
    // An agent's `talix connect` mints keys into the vault from a shell, so
    // it is held to the owner's unlock as every other key change is; the
    // window's own connect is the owner at the desk.
    if (requested_by_agent &&
        !TRY(vault_owner_is_unlocked(authority.owner_account_ref, authority.authority_revision))) {
        return fail(std::string(LOCKED_TO_MANAGE));
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr) return fail(std::string(NO_HOME));
    const auto deadline =
        kelda::Clock::now() + std::chrono::seconds(70 * static_cast<long>(runtime_ids.size()) + 20);
    return connect_kelda_runtimes_at_deadline(root, tool, home, authority, runtime_ids, requested_by_agent, deadline);
}

}  // namespace talix::vault
