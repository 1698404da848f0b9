#include "velmarr/state/commands/sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/unicode.h"
#include "crypto/sha256.h"
#include "machines/ssh.h"
#include "velmarr/backends/models.h"
#include "velmarr/backends/output.h"
#include "velmarr/backends/remote.h"
#include "velmarr/state/commands/text.h"
#include "velmarr/state/commands/step.h"
#include "velmarr/state/project_paths.h"

namespace talix::velmarr::commands {

namespace {

constexpr std::string_view MODEL_NOT_IN_CATALOG =
    "The selected Velmarr model is not available in its runtime catalog. Refresh models and select an available "
    "route.";

bool blank(const std::optional<std::string>& text) {
    return !text || unicode::trim_whitespace(*text).empty();
}

// A checked project: where the session works and on which computer.
struct SessionTarget {
    std::string project_path;
    std::optional<std::string> source_host{};
    std::optional<std::string> local_path{};
};

Result<SessionTarget> checked_target(const CreateSessionRequest& request) {
    if (blank(request.source_host)) {
        const auto folder = TRY(validate_project_path(request.project_path));
        return SessionTarget{.project_path = utf8_repaired(folder.string())};
    }
    const std::string address = TRY(validate_velmarr_ssh_target(*request.source_host));
    const std::string folder = TRY(validate_remote_path(request.project_path));
    const auto probe = TRY(remote_command_output(address, remote_folder_probe_command(folder)));
    if (!probe.success) {
        const std::string reason = sanitize_output(probe.stderr_text, 280);
        if (!reason.empty()) return fail(fmt::format("TALIX OS could not open that folder on {}: {}", address, reason));
        return fail(fmt::format("That source folder was not found on {}: {}", address, folder));
    }
    SessionTarget target{.project_path = folder, .source_host = address};
    if (!blank(request.local_path)) {
        target.local_path = utf8_repaired(TRY(validate_project_path(*request.local_path)).string());
    }
    return target;
}


}  // namespace

std::string velmarr_session_window_label(std::string_view session_id) {
    return "velmarr-session-" + crypto::sha256_hex("velmarr-session:" + std::string(session_id)).substr(0, 12);
}

std::string velmarr_session_window_title(std::string_view title) {
    const std::string cut = first_scalars(unicode::trim_whitespace(title), 96);
    if (cut.empty()) return "V.E.L.M.A.R.R. Thread";
    return cut + " \u2014 V.E.L.M.A.R.R.";
}

std::string remote_folder_probe_command(std::string_view folder) {
    const std::string quoted = machines::sh_quote(folder);
    return fmt::format("test -d {} && printf '%s' {}", quoted, quoted);
}

std::string new_session_title(const std::optional<std::string>& title, std::string_view project_path) {
    if (!blank(title)) return *title;
    std::string_view path = project_path;
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const std::string name = std::filesystem::path(std::string(path)).filename().string();
    if (!name.empty() && name != "/" && name != "." && name != ".." && unicode::is_valid_utf8(name)) return name;
    return "New session";
}

Result<CodingSession> create_session(VelmarrStateAccess& access, const CreateSessionRequest& request) {
    const SessionTarget target = TRY(checked_target(request));
    return store_step(access, [&](StateStore& state, VelmarrStore& store,
                                  const std::string& account) -> Result<CodingSession> {
        const auto added = [&](VelmarrStore& s) -> Result<CodingSession> {
            const std::string model = account_model(s, account).active_model_id;
            const auto runtime = runtime_for_model(model);
            if (!runtime) return fail(std::string(MODEL_NOT_IN_CATALOG));
            const std::uint64_t now = now_ms();
            SessionRecord record;
            record.owner_account_ref = account;
            record.session = CodingSession{
                .id = "ses-" + new_uuid_v4(),
                .title = new_session_title(request.title, target.project_path),
                .project_path = target.project_path,
                .source_host = target.source_host,
                .local_path = target.local_path,
                .runtime = std::string(runtime_id(*runtime)),
                .model_id = model,
                .model_policy = default_model_policy(),
                .status = "idle",
                .created_at = now,
                .updated_at = now,
            };
            CodingSession out = record.session;
            s.sessions.emplace(out.id, std::move(record));
            return out;
        };
        const CodingSession out = TRY(added(store));
        // A session the disk did not take is not created: kept in memory it
        // would be listed now and written by whatever write comes next.
        if (auto written = persist_store(state.state_file(), store); !written) {
            store.sessions.erase(out.id);
            return fail(std::move(written).error());
        }
        return out;
    });
}

Result<CodingSession> session_for_active_account(VelmarrStateAccess& access, std::string_view session_id) {
    return store_step(access, [&](StateStore&, VelmarrStore& store, const std::string& account) -> Result<CodingSession> {
        const SessionRecord* record = TRY(owned_session(store, session_id, account));
        return record->session;
    });
}

Result<CodingSession> rename_session(VelmarrStateAccess& access, std::string_view session_id, std::string_view title) {
    const std::string_view cleaned = unicode::trim_whitespace(title);
    if (cleaned.empty()) return fail("Give this thread a name before renaming it.");
    const std::string new_title = first_scalars(cleaned, TITLE_LIMIT);
    const std::string id = trimmed(session_id);
    return store_step(access, [&](StateStore& state, VelmarrStore& store,
                                  const std::string& account) -> Result<CodingSession> {
        const SessionRecord* current = TRY(owned_session(store, id, account));
        if (current->session.title == new_title) return current->session;
        return change_with_snapshot(state.state_file(), store, [&](VelmarrStore& s) -> Result<CodingSession> {
            SessionRecord* record = TRY(owned_session_mut(s, id, account));
            record->session.title = new_title;
            record->session.updated_at = now_ms();
            return record->session;
        });
    });
}

Result<CodingSession> set_session_archived(VelmarrStateAccess& access, std::string_view session_id, bool archived) {
    const std::string id = trimmed(session_id);
    if (access.has_active_run(id)) return fail("Interrupt the active run before archiving this thread.");
    return store_step(access, [&](StateStore& state, VelmarrStore& store,
                                  const std::string& account) -> Result<CodingSession> {
        return change_with_snapshot(state.state_file(), store, [&](VelmarrStore& s) -> Result<CodingSession> {
            SessionRecord* record = TRY(owned_session_mut(s, id, account));
            if (!record->pending_turns.empty() || !record->inflight_queued_batch.empty()) {
                return fail("Remove queued instructions before archiving this thread.");
            }
            record->session.archived_at = archived ? std::optional<std::uint64_t>(now_ms()) : std::nullopt;
            record->session.updated_at = now_ms();
            return record->session;
        });
    });
}

Result<void> delete_session(VelmarrStateAccess& access, std::string_view session_id) {
    const std::string id = trimmed(session_id);
    if (access.has_active_run(id)) return fail("Interrupt the active run before deleting this thread.");
    return store_step(access, [&](StateStore& state, VelmarrStore& store, const std::string& account) -> Result<void> {
        const SessionRecord* record = TRY(owned_session(store, id, account));
        if (!record->pending_turns.empty() || !record->inflight_queued_batch.empty()) {
            return fail("Remove queued instructions before deleting this thread.");
        }
        return change_with_snapshot(state.state_file(), store, [&](VelmarrStore& s) -> Result<void> {
            s.sessions.erase(id);
            return {};
        });
    });
}

Result<std::vector<CodingSession>> list_sessions(VelmarrStateAccess& access) {
    return store_step(access, [&](StateStore&, VelmarrStore& store,
                                  const std::string& account) -> Result<std::vector<CodingSession>> {
        std::vector<CodingSession> out;
        for (auto& [id, record] : store.sessions) {
            if (record.owner_account_ref != account) continue;
            refresh_background_job_count(record);
            out.push_back(record.session);
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const CodingSession& a, const CodingSession& b) { return a.updated_at > b.updated_at; });
        return out;
    });
}

}  // namespace talix::velmarr::commands
