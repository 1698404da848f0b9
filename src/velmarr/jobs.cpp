#include "velmarr/jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "base/failpoint.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "host_process/host_process.h"
#include "process/command.h"
#include "process/lossy_utf8.h"
#include "process/scope.h"
#include "velmarr/backends/output.h"
#include "velmarr/backends/prompt_pieces.h"
#include "velmarr/backends/remote.h"
#include "velmarr/pressure.h"
#include "velmarr/restart.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/write_all.h"
#include "velmarr/target.h"
#include "velmarr/turn.h"

namespace talix::velmarr {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view BUSY = "TALIX is already running a background job; this request remains durable for the next scan.";

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        const auto lead = static_cast<unsigned char>(text[i]);
        i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }
    return std::string(text.substr(0, std::min(i, text.size())));
}

std::string os_error(int error) { return process::os_error_text(error); }

Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(os_error(errno));
    std::string out;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(os_error(errno));
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        if (out.size() > limit) return fail("the file is larger than " + std::to_string(limit) + " bytes");
    }
    return out;
}

bool path_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Writes a file whole, private to the owner.
Result<void> write_private(const std::filesystem::path& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(os_error(errno));
    if (int error = state_io::write_all(fd.get(), text); error != 0) return fail(os_error(error));
    return {};
}

void write_deferred_job_notice(const std::filesystem::path& path, std::string_view reason) {
    json::Ordered notice = json::Ordered::object();
    notice["accepted"] = false;
    notice["deferred"] = true;
    notice["observedAt"] = now_ms();
    notice["reason"] = std::string(reason);
    if (auto text = json::write_pretty(notice)) (void)write_private(path, *text);
}

json::Value job_event(const BackgroundJob& job, std::uint64_t duration, const std::string& log_tail) {
    json::Value event = json::Value::object();
    event["kind"] = "job";
    event["jobId"] = job.id;
    event["label"] = sanitize_output(job.label, EVENT_TEXT_LIMIT);
    event["status"] = job.status;
    event["exitCode"] = job.exit_code ? json::Value(*job.exit_code) : json::Value(nullptr);
    event["durationMs"] = duration;
    event["logTail"] = sanitize_output(log_tail, EVENT_TEXT_LIMIT);
    return event;
}

BackgroundJob* running_job(SessionRecord& record, std::string_view job_id) {
    for (auto& job : record.background_jobs) {
        if (job.id == job_id && job.status == "running") return &job;
    }
    return nullptr;
}

std::string wake_notice(const BackgroundJob& job, std::uint64_t duration) {
    std::string detail = job.status == "timeout"
                             ? "timed out after " + format_job_duration(duration)
                             : "finished with exit code " +
                                   (job.exit_code ? std::to_string(*job.exit_code) : std::string("unknown")) +
                                   " after " + format_job_duration(duration);
    std::string tail = read_log_tail(job.log_path);
    if (tail.empty()) tail = "<no log output>";
    return sanitize_output("[TALIX background job event — not typed by the user] Background job \"" + job.label +
                               "\"\n(" + job.command + ") " + detail + ".\nLog tail (last 40 lines of " +
                               job.log_path + "):\n" + tail +
                               "\nReport the outcome to Orvel and continue any follow-up work you had planned.",
                           EVENT_TEXT_LIMIT);
}

struct JobOutcome {
    std::string status;
    std::optional<std::int32_t> exit_code;
};

bool fence_background_job_completion(VelmarrRuntime& runtime, const std::string& owner, const std::string& session_id,
                                     const std::string& job_id,
                                     const std::shared_ptr<OwnedProcessTermination>& process) {
    auto won = runtime.inner().active_background_jobs.with_locked(BACKGROUND_JOB_LOCK_POISONED, [&](auto& jobs) {
        auto found = jobs.find(job_id);
        if (found == jobs.end()) return false;
        const auto& entry = found->second;
        if (entry.owner_account_ref != owner || entry.session_id != session_id || entry.process != process) {
            return false;
        }
        jobs.erase(found);
        return true;
    });
    return won && *won;
}

void complete_background_job(VelmarrRuntime& runtime, const std::string& session_id, const std::string& job_id,
                             const JobOutcome& outcome) {
    auto& inner = runtime.inner();
    if (inner.shutting_down.load()) return;
    std::optional<std::string> wake;
    (void)inner.state->with_locked([&](VelmarrStore& store) {
        auto found = store.sessions.find(session_id);
        if (found == store.sessions.end()) return;
        SessionRecord& record = found->second;
        BackgroundJob* job = running_job(record, job_id);
        if (job == nullptr) return;
        const SessionRecord rollback = record;
        const std::uint64_t now = now_ms();
        job->status = outcome.status;
        job->finished_at = now;
        job->exit_code = outcome.exit_code;
        const std::uint64_t duration = now > job->started_at ? now - job->started_at : 0;
        refresh_background_job_count(record);
        (void)push_event(record, job_event(*job, duration, read_log_tail(job->log_path)));
        if (record.session.status == "resting" && record.session.background_job_count == 0 && !job->wake_on_exit) {
            record.session.status = "idle";
            record.session.last_line = job->label + " finished";
        }
        if (job->wake_on_exit) wake = wake_notice(*job, duration);
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            record = rollback;
            wake.reset();
            report("V.E.L.M.A.R.R. could not persist background-job completion: ", written.error());
        }
    });
    if (wake) wake_session(runtime, session_id, std::move(*wake));
}

std::atomic<std::int64_t> job_limit_minute_ms{60'000};

void supervise(std::shared_ptr<VelmarrRuntime> runtime, std::string owner, std::string session_id, std::string job_id,
               std::chrono::milliseconds limit, std::shared_ptr<OwnedProcessTermination> process) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto fenced = [&] { return fence_background_job_completion(*runtime, owner, session_id, job_id, process); };
    for (;;) {
        auto look = process->try_wait_for_exit();
        if (!look) {
            if (!fenced()) return;
            report("V.E.L.M.A.R.R. background-job monitor failed for " + job_id + ": ", look.error());
            return complete_background_job(*runtime, session_id, job_id, {"error", std::nullopt});
        }
        if (*look) {
            if (!fenced()) return;
            const auto& status = **look;
            return complete_background_job(*runtime, session_id, job_id,
                                           {status.success() ? "done" : "error", status.code()});
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (!fenced()) return;
            if (auto stopped = process->terminate_and_confirm(STOP_CONFIRMATION); !stopped) {
                report("V.E.L.M.A.R.R. could not stop timed-out background job " + job_id + ": ", stopped.error());
            }
            return complete_background_job(*runtime, session_id, job_id, {"timeout", std::nullopt});
        }
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace

Result<std::string> request_id_from_job_request_file(std::string_view file_name) {
    if (!unicode::is_valid_utf8(file_name)) return fail("Background-job request filename is invalid.");
    const std::string stem = std::filesystem::path(std::string(file_name)).stem().string();
    if (stem.empty()) return fail("Background-job request filename is invalid.");
    auto id = parse_uuid_text(stem);
    if (!id) return fail("Background-job request filename must be a UUID.");
    return *id;
}

std::filesystem::path claimed_job_request_path(const std::filesystem::path& acks, std::string_view file_name) {
    return acks / ("." + process::lossy_utf8(file_name) + ".request");
}

std::optional<std::string> claimed_job_request_file_name(const std::filesystem::path& claimed) {
    const std::string name = claimed.filename().string();
    constexpr std::string_view SUFFIX = ".request";
    if (name.size() <= 1 + SUFFIX.size() || name.front() != '.' || !name.ends_with(SUFFIX)) return std::nullopt;
    std::string inner = name.substr(1, name.size() - 1 - SUFFIX.size());
    if (!inner.ends_with(".json")) return std::nullopt;
    return inner;
}

Result<ParsedJobRequest> parse_job_request_text(std::string_view text, const std::filesystem::path& project,
                                                std::string_view request_id) {
    auto invalid = [](std::string message) { return fail("Background-job request is not valid JSON: " + message); };
    auto value = json::parse_strict(text);
    if (!value) return invalid(value.error());
    std::optional<json::Value> label, command, cwd, timeout, wake;
    if (value->is_array()) {
        if (value->size() < 2 || value->size() > 5) return invalid("expected 2 to 5 values in the array form");
        std::optional<json::Value>* slots[] = {&label, &command, &cwd, &timeout, &wake};
        for (std::size_t i = 0; i < value->size(); ++i) *slots[i] = (*value)[i];
    } else if (value->is_object()) {
        for (auto [key, member] : value->items()) {
            if (key == "label") label = member;
            else if (key == "command") command = member;
            else if (key == "cwd") cwd = member;
            else if (key == "timeoutMinutes") timeout = member;
            else if (key == "wakeOnExit") wake = member;
        }
    } else {
        return invalid("expected a JobRequestPayload object");
    }
    auto text_of = [&](const std::optional<json::Value>& member, const char* name,
                       std::string fallback) -> Result<std::string> {
        if (!member) return fallback;
        if (!member->is_string()) return invalid(std::string("invalid type for ") + name + ", expected a string");
        return member->get<std::string>();
    };
    if (!command) return invalid("missing field command");
    const std::string label_text = TRY(text_of(label, "label", ""));
    const std::string command_text = TRY(text_of(command, "command", ""));
    const std::string cwd_text = TRY(text_of(cwd, "cwd", "."));
    std::uint64_t minutes = 90;
    if (timeout) {
        if (!timeout->is_number_unsigned()) {
            return invalid("invalid type for timeoutMinutes, expected an unsigned integer");
        }
        minutes = timeout->get<std::uint64_t>();
    }
    bool wake_on_exit = true;
    if (wake) {
        if (!wake->is_boolean()) return invalid("invalid type for wakeOnExit, expected a boolean");
        wake_on_exit = wake->get<bool>();
    }

    const std::string trimmed_command(trim_ascii(command_text));
    if (trimmed_command.empty()) return fail("Background-job command must not be empty.");
    std::error_code error;
    const auto root = std::filesystem::canonical(project, error);
    if (error) {
        return fail("Background-job project path is unavailable (" + process::lossy_utf8(project.native()) +
                    "): " + error.message());
    }
    const std::filesystem::path requested(std::string(trim_ascii(cwd_text)));
    const std::filesystem::path joined = requested.is_absolute() ? requested : root / requested;
    const auto folder = std::filesystem::canonical(joined, error);
    if (error) {
        return fail("Background-job working directory is unavailable (" + process::lossy_utf8(joined.native()) +
                    "): " + error.message());
    }
    if (!std::filesystem::is_directory(folder, error) || !path_inside(folder, root)) {
        return fail("Background-job working directory must stay inside the project path (" +
                    process::lossy_utf8(root.native()) + ").");
    }
    ParsedJobRequest parsed;
    parsed.request_id = std::string(request_id);
    const std::string trimmed_label(trim_ascii(label_text));
    parsed.label = trimmed_label.empty() ? first_chars(trimmed_command, 120) : first_chars(trimmed_label, 200);
    parsed.command = trimmed_command;
    parsed.cwd = folder;
    parsed.timeout_minutes = std::clamp<std::uint64_t>(minutes, 1, 360);
    parsed.wake_on_exit = wake_on_exit;
    return parsed;
}

Result<ParsedJobRequest> parse_job_request(const std::filesystem::path& claimed, const std::filesystem::path& project,
                                           std::string_view request_id) {
    auto text = read_bounded(claimed, JOB_REQUEST_LIMIT);
    if (!text) return fail("TALIX could not read the background-job request: " + text.error());
    return parse_job_request_text(*text, project, request_id);
}

void set_job_limit_minute_for_test(std::chrono::milliseconds minute) { job_limit_minute_ms.store(minute.count()); }

std::string format_job_duration(std::uint64_t milliseconds) {
    if (milliseconds < 60000) return std::to_string(milliseconds / 1000) + "s";
    return std::to_string(milliseconds / 60000) + "m " + std::to_string((milliseconds % 60000) / 1000) + "s";
}

Result<std::filesystem::path> private_jobs_dir(const std::filesystem::path& runtime_dir, std::string_view session_id) {
    auto dir = TRY(jobs_dir_for_session(runtime_dir, session_id));
    std::error_code ignored;
    for (const auto& folder : {runtime_dir / "jobs", dir, dir / "requests", dir / "acks", dir / "logs"}) {
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
    }
    return dir;
}

Result<BackgroundJob> spawn_background_job(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                           std::string_view session_id, const ParsedJobRequest& request) {
    auto& inner = runtime.inner();
    const std::string owner(owner_account_ref);
    const std::string session(session_id);
    TRY(runtime.require_session_dispatch_consent());
    const auto dir = TRY(private_jobs_dir(inner.paths.runtime_dir, session_id));
    const std::string job_id = "job-" + request.request_id;
    const bool busy = TRY(inner.active_background_jobs.with_locked(BACKGROUND_JOB_LOCK_POISONED,
                                                                   [](auto& jobs) { return !jobs.empty(); }));
    if (busy) return fail(std::string(RESOURCE_PRESSURE_PREFIX) + std::string(BUSY));
    std::optional<BackgroundJob> existing;
    TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
        auto record = owned_session(store, session_id, owner);
        if (!record) return fail("The Velmarr session no longer owns this background job.");
        for (const auto& job : (*record)->background_jobs) {
            if (job.id == job_id) existing = job;
        }
        return {};
    }));
    if (existing) return *existing;

    const auto log_path = dir / "logs" / (job_id + ".log");
    UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!log) return fail("TALIX could not create the background-job log: " + os_error(errno));
    ::fchmod(log.get(), 0600);
    UniqueFd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
    if (!log_copy) return fail("TALIX could not duplicate the background-job log: " + os_error(errno));

    auto lease = TRY(inner.governor->reserve(resource_demand_for_job(request.cwd, request.command)));
    process::Command command = host_process::host_command("sh");
    command.args({"-c"}).arg(request.command).current_dir(request.cwd.string());
    command.set_stdin(process::Stdio::null())
        .set_stdout(process::Stdio::fd(log.get()))
        .set_stderr(process::Stdio::fd(log_copy.get()));
    // Through the scope, so that stopping the job (its time-out, the user,
    // the exit) also stops what its command moved out of its group.
    auto scoped = process::in_scope(command, TOOL_SCOPE_GRACE);
    if (!scoped) return fail("TALIX could not start the background job: " + scoped.error());
    auto child = scoped->command.spawn();
    if (!child) return fail("TALIX could not start the background job: " + child.error());
    const pid_t pid = child->pid();
    auto process = TRY(OwnedProcessTermination::new_with_resource_lease(
        std::move(*child), std::move(lease),
        scoped->scoped ? std::optional(process::scope_stop_wait(TOOL_SCOPE_GRACE)) : std::nullopt));
    // Kept beside the log so that a start after a crash can stop this group.
    if (auto noted = record_job_process_identity(log_path, pid); !noted) report("V.E.L.M.A.R.R. ", noted.error());

    auto stop = [&] {
        (void)inner.active_background_jobs.with_locked(BACKGROUND_JOB_LOCK_POISONED,
                                                       [&](auto& jobs) { jobs.erase(job_id); });
        (void)process->terminate_and_confirm(STOP_CONFIRMATION);
    };
    if (auto added = inner.active_background_jobs.with_locked(
            BACKGROUND_JOB_LOCK_POISONED,
            [&](auto& jobs) { jobs.insert_or_assign(job_id, ActiveBackgroundJob{owner, session, process}); });
        !added) {
        (void)process->terminate_and_confirm(STOP_CONFIRMATION);
        return fail(added.error());
    }

    BackgroundJob job;
    job.id = job_id;
    job.label = request.label;
    job.command = request.command;
    job.cwd = process::lossy_utf8(request.cwd.native());
    job.status = "running";
    job.started_at = now_ms();
    job.timeout_minutes = request.timeout_minutes;
    job.log_path = process::lossy_utf8(log_path.native());
    job.wake_on_exit = request.wake_on_exit;
    job.requested_by_request_id = request.request_id;
    auto recorded = inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
        auto record = owned_session_mut(store, session_id, owner);
        if (!record) return fail("The Velmarr session no longer owns this background job.");
        const SessionRecord rollback = **record;
        (*record)->background_jobs.push_back(job);
        refresh_background_job_count(**record);
        BackgroundJob registered = job;
        registered.status = "registered";
        (void)push_event(**record, job_event(registered, 0, ""));
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            **record = rollback;
            return written;
        }
        return {};
    });
    if (!recorded) {
        stop();
        return fail(recorded.error());
    }
    TALIX_FAILPOINT("velmarr.job.recorded");
    try {
        std::thread(supervise, runtime.shared_from_this(), owner, session, job_id,
                    std::chrono::milliseconds(static_cast<std::int64_t>(request.timeout_minutes) *
                                              job_limit_minute_ms.load()),
                    process)
            .detach();
    } catch (const std::system_error&) {
        // An unwatched job would never be recorded: it is stopped instead.
        if (fence_background_job_completion(runtime, owner, session, job_id, process)) {
            (void)process->terminate_and_confirm(STOP_CONFIRMATION);
            complete_background_job(runtime, session, job_id, {"error", std::nullopt});
        }
    }
    return job;
}

std::optional<std::string> remote_headroom_defer(VelmarrRuntime& runtime, std::string_view address,
                                                 std::string_view remote_folder, const std::filesystem::path& cwd,
                                                 std::string_view command) {
    if (address.empty() || resource_demand_for_job(cwd, command) != ResourceDemand::RemoteJob) return std::nullopt;
    auto& cache = runtime.inner().remote_headroom;
    const auto now = std::chrono::steady_clock::now();
    auto cached = cache.with_locked(GOVERNOR_POISONED, [&](auto& entries) -> std::optional<RemoteHeadroom> {
        auto found = entries.find(address);
        if (found == entries.end() || now - found->second.second >= std::chrono::seconds(60)) return std::nullopt;
        return found->second.first;
    });
    std::optional<RemoteHeadroom> headroom = cached ? *cached : std::nullopt;
    if (!headroom) {
        // Measured without any lock held: ssh may take its whole deadline.
        auto output = remote_command_output(address, remote_headroom_command(remote_folder));
        if (!output || !output->success) return std::nullopt;
        headroom = parse_remote_headroom(output->stdout_text);
        if (!headroom) return std::nullopt;
        (void)cache.with_locked(GOVERNOR_POISONED, [&](auto& entries) {
            entries.insert_or_assign(std::string(address), std::make_pair(*headroom, std::chrono::steady_clock::now()));
        });
    }
    return remote_headroom_deferral(address, *headroom);
}

void wake_session(VelmarrRuntime& runtime, std::string_view session_id, std::string notice) {
    auto& inner = runtime.inner();
    struct Facts {
        std::string owner;
        std::string status;
        std::string model_id;
    };
    auto facts = inner.state->with_locked([&](VelmarrStore& store) -> std::optional<Facts> {
        auto found = store.sessions.find(std::string(session_id));
        if (found == store.sessions.end()) return std::nullopt;
        const auto& view = found->second.session;
        return Facts{found->second.owner_account_ref, view.status, view.model_id};
    });
    if (!facts || !*facts) return;
    const Facts& session = **facts;
    auto queue = [&] { (void)queue_background_wake(runtime, session_id, notice); };
    if (session.status == "working" || session.status == "switching") return queue();
    if (auto verdict = inner.governor->admission(ResourceDemand::Run);
        verdict.verdict == ResourceAdmission::Verdict::Defer) {
        note_resource_pressure(runtime, session.owner, session_id, verdict.message);
        return queue();
    }
    const bool ready = session.status == "resting" || session.status == "idle";
    if (!ready || runtime.is_shutting_down() || runtime.signed_in_owner() != session.owner ||
        !runtime_for_model(session.model_id)) {
        return queue();
    }
    QueuedTurn turn;
    turn.request_id = internal_queued_turn_request_id();
    turn.text = notice;
    turn.queued_at = now_ms();
    if (auto started = start_turn(runtime, session.owner, session_id, turn); !started) {
        note_wake_refusal(runtime, session.owner, session_id, started.error());
        queue();
    }
}

Result<bool> queue_background_wake(VelmarrRuntime& runtime, std::string_view session_id, std::string_view notice) {
    auto& inner = runtime.inner();
    return inner.state->with_locked([&](VelmarrStore& store) -> Result<bool> {
        auto found = store.sessions.find(std::string(session_id));
        if (found == store.sessions.end()) return fail("The Velmarr session for this wake no longer exists.");
        SessionRecord& record = found->second;
        const SessionRecord rollback = record;
        bool queued = false;
        if (record.pending_turns.size() >= MAX_QUEUED_TURNS) {
            record.session.last_line = "Background job finished — wake could not be queued";
        } else {
            QueuedTurn wake;
            wake.request_id = internal_queued_turn_request_id();
            wake.text = std::string(notice);
            wake.queued_at = now_ms();
            record.pending_turns.push_back(std::move(wake));
            record.session.queued_count = record.pending_turns.size();
            if (record.session.status == "resting" && record.session.background_job_count == 0) {
                record.session.status = "idle";
            }
            record.session.last_line = "Background job finished — wake pending";
            queued = true;
        }
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            record = rollback;
            return fail(written.error());
        }
        return queued;
    });
}

Result<std::vector<BackgroundJob>> scan_job_requests(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                                     std::string_view session_id) {
    auto& inner = runtime.inner();
    const std::string owner(owner_account_ref);
    auto any_active = [&]() -> Result<bool> {
        return inner.active_background_jobs.with_locked(BACKGROUND_JOB_LOCK_POISONED,
                                                        [](auto& jobs) { return !jobs.empty(); });
    };
    if (TRY(any_active())) return std::vector<BackgroundJob>();
    if (auto verdict = inner.governor->admission(ResourceDemand::ExistingTreeJob);
        verdict.verdict == ResourceAdmission::Verdict::Defer) {
        note_resource_pressure(runtime, owner, session_id, verdict.message);
        return std::vector<BackgroundJob>();
    }
    auto scan_guard = TRY(inner.job_scan_lock.lock("Velmarr background-job scanner lock was poisoned."));
    if (TRY(any_active())) return std::vector<BackgroundJob>();

    std::string remote_address;
    std::string remote_folder;
    const std::filesystem::path project = TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<std::filesystem::path> {
        auto record = owned_session(store, session_id, owner);
        if (!record) return fail("The Velmarr session is unavailable for background jobs.");
        const SessionTarget target = TRY(session_target(**record));
        if (target.ssh_address) {
            remote_address = *target.ssh_address;
            remote_folder = target.path;
        }
        const auto local = target.local_folder();
        return local ? std::filesystem::path(*local) : inner.paths.runtime_dir;
    }));
    const auto dir = TRY(private_jobs_dir(inner.paths.runtime_dir, session_id));
    const auto requests_dir = dir / "requests";
    const auto acks = dir / "acks";

    auto list = [](const std::filesystem::path& folder, std::string_view extension,
                   std::string_view failure) -> Result<std::vector<std::filesystem::path>> {
        std::error_code error;
        std::filesystem::directory_iterator it(folder, error);
        if (error) return fail(std::string(failure) + error.message());
        std::vector<std::filesystem::path> out;
        for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
            if (error) break;
            const auto path = it->path();
            const auto ext = path.extension().string();
            if (ext.size() > 1 && std::string_view(ext).substr(1) == extension) out.push_back(path);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto requests = TRY(list(requests_dir, "json", "TALIX could not scan background-job requests: "));
    auto claimed = TRY(list(acks, "request", "TALIX could not scan claimed background jobs: "));

    if (claimed.empty() && !requests.empty()) {
        const auto& first = requests.front();
        const std::string name = first.filename().string();
        std::error_code error;
        if (std::filesystem::exists(acks / name, error)) {
            std::filesystem::remove(first, error);
        } else {
            const auto target = claimed_job_request_path(acks, name);
            if (::rename(first.c_str(), target.c_str()) == 0) {
                claimed.push_back(target);
            } else if (errno != ENOENT && !std::filesystem::exists(target, error)) {
                return fail("TALIX could not claim a background-job request: " + os_error(errno));
            }
        }
    }
    std::sort(claimed.begin(), claimed.end());
    claimed.erase(std::unique(claimed.begin(), claimed.end()), claimed.end());

    std::vector<BackgroundJob> started;
    for (const auto& claim : claimed) {
        const auto name = claimed_job_request_file_name(claim);
        if (!name) continue;
        const auto ack_path = acks / *name;
        std::error_code ignored;
        if (std::filesystem::exists(ack_path, ignored)) {
            std::filesystem::remove(claim, ignored);
            continue;
        }
        json::Ordered ack = json::Ordered::object();
        auto request_id = request_id_from_job_request_file(*name);
        std::string id;
        bool accepted = false;
        if (!request_id) {
            // A claim whose name is no UUID would block every later scan of
            // the session: it is answered as refused instead.
            ack["accepted"] = false;
            ack["reason"] = request_id.error();
        } else {
            id = *request_id;
            auto parsed = parse_job_request(claim, project, id);
            if (!parsed) {
                ack["accepted"] = false;
                ack["reason"] = parsed.error();
            } else if (auto deferral =
                           remote_headroom_defer(runtime, remote_address, remote_folder, parsed->cwd, parsed->command)) {
                note_resource_pressure(runtime, owner, session_id, *deferral);
                write_deferred_job_notice(acks / (id + ".deferred.json"), *deferral);
                break;
            } else {
                auto job = spawn_background_job(runtime, owner, session_id, *parsed);
                if (!job && job.error().starts_with(RESOURCE_PRESSURE_PREFIX)) {
                    std::string_view reason = job.error();
                    while (reason.starts_with(RESOURCE_PRESSURE_PREFIX)) reason.remove_prefix(RESOURCE_PRESSURE_PREFIX.size());
                    note_resource_pressure(runtime, owner, session_id, reason);
                    write_deferred_job_notice(acks / (id + ".deferred.json"), reason);
                    break;
                }
                if (job) {
                    ack["accepted"] = true;
                    ack["jobId"] = job->id;
                    started.push_back(*job);
                    accepted = true;
                } else {
                    ack["accepted"] = false;
                    ack["reason"] = job.error();
                }
            }
        }
        if (!id.empty()) std::filesystem::remove(acks / (id + ".deferred.json"), ignored);
        auto text = json::write_pretty(ack);
        if (!text) return fail("TALIX could not encode a background-job ack: " + text.error());
        auto staged = ack_path;
        staged.replace_extension("json.tmp");
        if (auto written = write_private(staged, *text); !written) {
            return fail("TALIX could not write a background-job ack: " + written.error());
        }
        if (::rename(staged.c_str(), ack_path.c_str()) != 0) {
            return fail("TALIX could not commit a background-job ack: " + os_error(errno));
        }
        std::filesystem::remove(claim, ignored);
        if (accepted) break;
    }
    return started;
}

void spawn_job_request_scanner(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                               std::string_view session_id) {
    auto keep = runtime.shared_from_this();
    try {
        std::thread([keep, owner = std::string(owner_account_ref), session = std::string(session_id)] {
            for (;;) {
                std::this_thread::sleep_for(2s);
                auto runs = keep->active_run_sessions();
                if (!runs || std::find(runs->begin(), runs->end(), session) == runs->end()) return;
                if (keep->is_shutting_down()) return;
                if (auto scanned = scan_job_requests(*keep, owner, session); !scanned) {
                    report("V.E.L.M.A.R.R. background-job request scan failed: ", scanned.error());
                }
            }
        }).detach();
    } catch (const std::system_error& error) {
        // The turn's last scan still picks up what the agent asked for.
        report("V.E.L.M.A.R.R. could not start its background-job scanner: ", error.what());
    }
}

Result<void> cancel_background_job(VelmarrRuntime& runtime, std::string_view owner_account_ref,
                                   std::string_view session_id, std::string_view job_id) {
    auto& inner = runtime.inner();
    const std::string owner(owner_account_ref);
    TRY(inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
        auto record = TRY(owned_session_mut(store, session_id, owner));
        if (running_job(*record, job_id) == nullptr) return fail("The background job is not running.");
        return {};
    }));
    std::optional<ActiveBackgroundJob> entry;
    TRY(inner.active_background_jobs.with_locked(BACKGROUND_JOB_LOCK_POISONED, [&](auto& jobs) -> Result<void> {
        auto found = jobs.find(job_id);
        if (found == jobs.end()) return {};
        if (found->second.owner_account_ref != owner || found->second.session_id != session_id) {
            return fail("The background job belongs to a different account or session.");
        }
        entry = std::move(found->second);
        jobs.erase(found);
        return {};
    }));
    if (entry && entry->process) {
        if (auto stopped = entry->process->terminate_and_confirm(STOP_CONFIRMATION); !stopped) {
            // Put the entry back so that a later cancel, retirement or
            // shutdown can still reach the process.
            (void)inner.active_background_jobs.with_locked(BACKGROUND_JOB_LOCK_POISONED, [&](auto& jobs) {
                jobs.try_emplace(std::string(job_id), std::move(*entry));
            });
            return fail(stopped.error());
        }
    }
    entry.reset();
    return inner.state->with_locked([&](VelmarrStore& store) -> Result<void> {
        auto record = owned_session_mut(store, session_id, owner);
        if (!record) return fail("The Velmarr session no longer belongs to this account.");
        BackgroundJob* job = running_job(**record, job_id);
        if (job == nullptr) return fail("The background job is no longer running.");
        const SessionRecord rollback = **record;
        const std::uint64_t now = now_ms();
        job->status = "cancelled";
        job->finished_at = now;
        job->exit_code = std::nullopt;
        const std::uint64_t duration = now > job->started_at ? now - job->started_at : 0;
        refresh_background_job_count(**record);
        (void)push_event(**record, job_event(*job, duration, read_log_tail(job->log_path)));
        if ((*record)->session.status == "resting" && (*record)->session.background_job_count == 0) {
            (*record)->session.status = "idle";
            (*record)->session.last_line = "Stopped at your request";
        }
        if (auto written = persist_store(inner.state->state_file(), store); !written) {
            **record = rollback;
            return written;
        }
        return {};
    });
}

}  // namespace talix::velmarr
