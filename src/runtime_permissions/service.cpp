#include "runtime_permissions/service.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/failpoint.h"
#include "base/files.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "crypto/uuid.h"
#include "runtime_permissions/claude_settings.h"
#include "runtime_permissions/codex_config.h"

namespace talix::runtime_permissions {
namespace {

std::optional<std::filesystem::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::filesystem::path(entry->pw_dir);
    return std::nullopt;
}

std::string now_with_millis() {
    const auto now = std::chrono::system_clock::now();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
}

// The record is written whole to a staging file beside it, flushed, and only
// then linked in under its own name (link refuses a name that exists, so an
// earlier record is never replaced), so a crash leaves either no record or a
// whole one, never an empty file; a staging file left by a crash is removed
// at the next start.
Result<std::filesystem::path> persist_audit(const std::filesystem::path& folder, const std::string& id,
                                            const json::Ordered& record) {
    TRY(create_private_directory(folder));
    auto text = json::write_pretty(record);
    if (!text) return fail(fmt::format("Permission audit record could not be encoded: {}", text.error()));
    *text += "\n";
    const auto path = folder / (id + ".json");
    const auto staging = folder / staging_file_name(path);
    UniqueFd fd(::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(fmt::format("Permission audit record could not be created: {}", files::os_error_text(errno)));
    auto abandon = [&](std::string_view sentence, int error) {
        fd.reset();
        ::unlink(staging.c_str());
        return fail(fmt::format("{}{}", sentence, files::os_error_text(error)));
    };
    std::string_view rest = *text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon("Permission audit record could not be written: ", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return abandon("Permission audit record could not be written: ", errno);
    if (::close(fd.release()) != 0) return abandon("Permission audit record could not be written: ", errno);
    TALIX_FAILPOINT("runtime_permissions.audit_staged");
    if (::link(staging.c_str(), path.c_str()) != 0)
        return abandon("Permission audit record could not be created: ", errno);
    ::unlink(staging.c_str());
    if (auto synced = sync_directory(folder); !synced)
        return fail(fmt::format("Runtime configuration directory sync failed: {}", synced.error()));
    return path;
}

void write_claude(RuntimePermissionWrite& write, const RuntimePermissionTarget& target, const ClaudeCodeChange& change) {
    auto loaded = load_claude(target.path);
    if (!loaded) {
        write.status = RuntimePermissionWriteStatus::unavailable;
        write.detail = loaded.error();
        return;
    }
    const json::Value before = claude_settings(loaded->root);
    json::Value root = loaded->root;
    apply_claude_change(root, change);
    const json::Value after = claude_settings(root);
    if (after != before) {
        auto text = encode_claude(root, loaded->bytes);
        if (!text) {
            write.detail = text.error();
            return;
        }
        if (auto written = atomic_config_write(target.path, *text, loaded->bytes); !written) {
            write.detail = written.error();
            return;
        }
    }
    finish_write(write, read_claude(target.path), after);
}

void write_codex(RuntimePermissionWrite& write, const RuntimePermissionTarget& target, const CodexChange& change) {
    auto loaded = load_codex(target.path);
    if (!loaded) {
        write.status = RuntimePermissionWriteStatus::unavailable;
        write.detail = loaded.error();
        return;
    }
    if (change.sandbox_mode && loaded->document.has_default_permissions) {
        write.detail =
            "Codex is using permission profiles through default_permissions, so writing legacy sandbox_mode would "
            "create a conflicting configuration.";
        return;
    }
    auto edited = edit_codex(loaded->document, change);
    if (!edited) {
        write.detail = edited.error();
        return;
    }
    auto after_document = parse_codex(*edited);
    if (!after_document) {
        write.detail = after_document.error();
        return;
    }
    const json::Value& after = after_document->view;
    if (after != loaded->document.view) {
        if (auto written = atomic_config_write(target.path, *edited, loaded->bytes); !written) {
            write.detail = written.error();
            return;
        }
    }
    finish_write(write, read_codex(target.path), after);
}

}  // namespace

std::string_view status_text(RuntimePermissionWriteStatus status) {
    switch (status) {
        case RuntimePermissionWriteStatus::verified: return "verified";
        case RuntimePermissionWriteStatus::failed: return "failed";
        case RuntimePermissionWriteStatus::unavailable: return "unavailable";
    }
    return "failed";
}

std::string_view outcome_text(CodexLiveControlOutcome outcome) {
    switch (outcome) {
        case CodexLiveControlOutcome::applied_and_verified: return "applied_and_verified";
        case CodexLiveControlOutcome::not_attempted_no_handle: return "not_attempted_no_handle";
        case CodexLiveControlOutcome::not_attempted_no_transport: return "not_attempted_no_transport";
        case CodexLiveControlOutcome::failed: return "failed";
        case CodexLiveControlOutcome::unavailable: return "unavailable";
    }
    return "failed";
}

json::Ordered live_control_json(const CodexLiveControlAudit& audit) {
    json::Ordered out = json::Ordered::object();
    out["threadId"] = json::or_null(audit.thread_id);
    out["outcome"] = std::string(outcome_text(audit.outcome));
    out["requested"] = audit.requested ? json::Ordered(*audit.requested) : json::Ordered(nullptr);
    out["readback"] = audit.readback ? json::Ordered(*audit.readback) : json::Ordered(nullptr);
    out["matches"] = audit.matches;
    out["detail"] = audit.detail;
    return out;
}

RuntimePermissionRead user_target(std::string_view runtime) {
    const auto normalised = normalize_runtime(runtime);
    if (!normalised)
        return unavailable_read(unicode::trim_whitespace(runtime), {}, std::string(NO_WRITER_SENTENCE));
    const bool codex = *normalised == CODEX;
    const char* variable = std::getenv(codex ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR");
    const char* file = codex ? "config.toml" : "settings.json";
    std::optional<std::filesystem::path> folder;
    if (variable) {
        if (*variable) folder = std::filesystem::path(variable);
    } else if (auto home = home_folder()) {
        folder = *home / (codex ? ".codex" : ".claude");
    }
    if (!folder) return unavailable_read(*normalised, {}, "The user configuration directory could not be resolved.");
    return RuntimePermissionRead{*normalised, *folder / file, "Runtime-owned user configuration surface resolved.",
                                 std::nullopt, false};
}

void finish_write(RuntimePermissionWrite& write, const RuntimePermissionRead& read, const json::Value& expected) {
    write.readback = read.settings;
    write.matches = !read.unavailable && read.settings && *read.settings == expected;
    if (write.matches) {
        write.status = RuntimePermissionWriteStatus::verified;
        write.detail = VERIFIED_SENTENCE;
    } else {
        write.detail = fmt::format("The runtime configuration write could not be verified: {}", read.detail);
    }
}

RuntimePermissionWrite write_core(std::string_view who_asked, const RuntimePermissionTarget& target,
                                  const RuntimePermissionChange& change) {
    RuntimePermissionWrite write;
    write.requested = change_json(change);
    const std::string_view who = unicode::trim_whitespace(who_asked);
    const auto normalised = normalize_runtime(target.runtime);
    write.runtime = normalised ? *normalised : std::string(unicode::trim_whitespace(target.runtime));
    if (who.empty()) {
        write.detail = NO_WHO_SENTENCE;
        return write;
    }
    if (change_runtime(change) != write.runtime) {
        write.detail = "The requested change does not match the target runtime.";
        return write;
    }

    // A holder that failed left no shared state half-changed (each write is
    // all or nothing on disk), so the lock is taken all the same.
    auto guard = write_lock().lock_ignoring_poison();
    write.runtime = std::string(change_runtime(change));
    if (auto refusal = check_change_values(change)) {
        write.detail = std::move(*refusal);
        return write;
    }
    if (const auto* claude = std::get_if<ClaudeCodeChange>(&change))
        write_claude(write, target, *claude);
    else
        write_codex(write, target, std::get<CodexChange>(change));
    return write;
}

RuntimePermissionWrite audit_result(const std::filesystem::path& audit_folder, std::string_view who_asked,
                                    const RuntimePermissionTarget& target, RuntimePermissionWrite write,
                                    const std::optional<CodexLiveControlAudit>& codex_live_control) {
    const std::string id = crypto::Uuid::random_v4().hyphenated();
    json::Ordered record = json::Ordered::object();
    record["id"] = id;
    record["changedAt"] = now_with_millis();
    record["whoAsked"] = who_asked.empty() ? std::string("unknown (missing from request)") : std::string(who_asked);
    record["runtime"] = write.runtime;
    record["configPath"] = target.path.string();
    record["requested"] = json::Ordered(write.requested);
    record["readback"] = write.readback ? json::Ordered(*write.readback) : json::Ordered(nullptr);
    record["matches"] = write.matches;
    record["outcome"] = std::string(status_text(write.status));
    record["detail"] = write.detail;
    if (codex_live_control) record["codexLiveControl"] = live_control_json(*codex_live_control);

    auto persisted = persist_audit(audit_folder, id, record);
    if (persisted) {
        write.audit_path = *persisted;
    } else {
        write.status = RuntimePermissionWriteStatus::failed;
        write.audit_path.reset();
        write.detail =
            fmt::format("{} The permission audit record could not be persisted: {}", write.detail, persisted.error());
    }
    return write;
}

json::Ordered write_json(const RuntimePermissionWrite& write) {
    json::Ordered out = json::Ordered::object();
    out["runtime"] = write.runtime;
    out["status"] = std::string(status_text(write.status));
    out["requested"] = json::Ordered(write.requested);
    out["readback"] = write.readback ? json::Ordered(*write.readback) : json::Ordered(nullptr);
    out["matches"] = write.matches;
    out["detail"] = write.detail;
    out["auditPath"] = write.audit_path ? json::Ordered(write.audit_path->string()) : json::Ordered(nullptr);
    return out;
}

}  // namespace talix::runtime_permissions
