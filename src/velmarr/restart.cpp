#include "velmarr/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "process/command.h"
#include "process/leftover.h"
#include "process/lossy_utf8.h"
#include "velmarr/backends/native_skills.h"
#include "velmarr/backends/output.h"
#include "velmarr/launch_records.h"
#include "velmarr/runtime_inner.h"
#include "velmarr/state/journal.h"
#include "velmarr/state/write_all.h"

namespace talix::velmarr {

namespace {

constexpr std::size_t LOG_TAIL_BYTES = 262144;
constexpr std::size_t LOG_TAIL_LINES = 40;
constexpr std::chrono::milliseconds STOP_WAIT{3000};

constexpr std::string_view CATALOG_LICENSE =
    "MIT License\n"
    "\n"
    "Copyright (c) 2025 the authors of the adapted skill collection\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n";

constexpr std::string_view CATALOG_NOTICE =
    "# Notice\n"
    "\n"
    "Six starter skills in this folder (onboard, grill-me, audit, link, level-up and\n"
    "3d-brain) were adapted from an openly licensed skill collection, used under the\n"
    "MIT License reproduced in LICENSE.\n"
    "\n"
    "The adaptations rename the skills' triggers for TALIX OS, shorten their\n"
    "doctrine to what a coding session needs, and add the files TALIX reads.\n"
    "\n"
    "Names of products mentioned in these files belong to their owners; their use\n"
    "here implies no endorsement.\n";

std::string errno_text(int error) { return process::os_error_text(error); }

bool metadata_readable(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// mkdir -p whose new folders are the user's alone (0700): they lie in the
// workspace, which other local users must not read.
Result<void> create_folders(const std::filesystem::path& folder) {
    std::filesystem::path at;
    for (const auto& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return fail(errno_text(errno));
    }
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return fail(errno_text(error ? error.value() : ENOTDIR));
    return {};
}

// Writes a new file whole; the error is the system's text.
Result<void> write_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return fail(errno_text(errno));
    if (int error = state_io::write_all(fd.get(), text); error != 0) return fail(errno_text(error));
    return {};
}

Result<void> seed_file(const std::filesystem::path& path, std::string_view text) {
    if (metadata_readable(path)) return {};
    if (auto parent = path.parent_path(); !parent.empty()) {
        if (auto made = create_folders(parent); !made) {
            return fail("TALIX OS could not create " + process::lossy_utf8(parent.native()) + ": " + made.error());
        }
    }
    if (auto written = write_file(path, text, 0600); !written) {
        return fail("TALIX OS could not seed " + process::lossy_utf8(path.native()) + ": " + written.error());
    }
    return {};
}

std::string read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void update_work_orders(SessionRecord& record, const std::set<std::string>& ids, std::string_view status,
                        std::string_view summary, std::uint64_t now) {
    for (auto& order : record.work_orders) {
        if (!ids.contains(order.id)) continue;
        order.status = std::string(status);
        order.summary = std::string(summary);
        order.updated_at = now;
    }
}

void orphan_running_jobs(SessionRecord& record, std::uint64_t now) {
    for (auto& job : record.background_jobs) {
        if (job.status != "running") continue;
        stop_leftover_job_group(job.log_path, STOP_WAIT);
        job.status = "orphaned";
        job.finished_at = now;
        job.exit_code = std::nullopt;
        const std::uint64_t duration = now > job.started_at ? now - job.started_at : 0;
        json::Value event = json::Value::object();
        event["kind"] = "job";
        event["jobId"] = job.id;
        event["label"] = sanitize_output(job.label, EVENT_TEXT_LIMIT);
        event["status"] = "orphaned";
        event["exitCode"] = nullptr;
        event["durationMs"] = duration;
        event["logTail"] = sanitize_output(read_log_tail(job.log_path), EVENT_TEXT_LIMIT);
        (void)push_event(record, std::move(event));

        QueuedTurn wake;
        wake.request_id = "wake-restart-" + new_uuid();
        wake.text = sanitize_output(
            "[TALIX background job event — not typed by the user] TALIX restarted while job \"" + job.label +
                "\" was running; the job was terminated and its result is unknown. Log: " + job.log_path +
                ". Decide whether to re-run it.",
            EVENT_TEXT_LIMIT);
        wake.queued_at = now;
        record.pending_turns.push_back(std::move(wake));
    }
    record.session.queued_count = record.pending_turns.size();
    refresh_background_job_count(record);
}

}  // namespace

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string> parse_uuid_text(std::string_view text) {
    if (text.size() == 45 && unicode::is_valid_utf8(text)) {
        std::string prefix(text.substr(0, 9));
        std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](char c) { return char(std::tolower(c)); });
        if (prefix == "urn:uuid:") text.remove_prefix(9);
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (text[i] == '-')) return std::nullopt;
            if (!dash) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = std::string(text);
    } else {
        return std::nullopt;
    }
    if (!std::all_of(digits.begin(), digits.end(), is_hex)) return std::nullopt;
    std::transform(digits.begin(), digits.end(), digits.begin(), [](char c) { return char(std::tolower(c)); });
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}


static std::optional<std::string> validate_queued_turn_request_id_text(std::string_view id) {
    std::string_view rest = id;
    if (rest.starts_with("wake-restart-")) {
        rest.remove_prefix(13);
    } else if (rest.starts_with("wake-")) {
        rest.remove_prefix(5);
    }
    return parse_uuid_text(rest);
}

Result<void> validate_queued_turn_request_id(std::string_view id) {
    if (!validate_queued_turn_request_id_text(id)) return fail("Velmarr queued-turn request identifier is invalid.");
    return {};
}

std::string new_uuid() {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    return text;
}

std::string internal_queued_turn_request_id() { return "wake-" + new_uuid(); }

Result<std::map<std::string, std::filesystem::path>> seed_native_skill_catalog(const std::filesystem::path& root) {
    const auto catalog = root / "skills";
    if (auto made = create_folders(catalog); !made) {
        return fail("TALIX OS could not create its native skill catalog: " + made.error());
    }
    TRY(seed_file(catalog / "LICENSE", CATALOG_LICENSE));
    TRY(seed_file(catalog / "NOTICE.md", CATALOG_NOTICE));
    std::map<std::string, std::filesystem::path> paths;
    for (const auto& skill : native_skills::definitions()) {
        const auto folder = catalog / skill.id;
        if (auto made = create_folders(folder); !made) {
            return fail("TALIX OS could not create its native " + skill.title + " skill: " + made.error());
        }
        TRY(seed_file(folder / "SKILL.md", skill.default_doctrine));
        for (const auto& extra : skill.support_files) TRY(seed_file(folder / extra.path, extra.text));
        paths[skill.id] = folder / "SKILL.md";
    }
    return paths;
}

std::string read_log_tail(const std::filesystem::path& log_path) {
    UniqueFd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return "";
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    const std::uint64_t start = size > LOG_TAIL_BYTES ? size - LOG_TAIL_BYTES : 0;
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    std::string_view view(bytes);
    if (start > 0) {
        const auto newline = view.find('\n');
        view = newline == std::string_view::npos ? std::string_view() : view.substr(newline + 1);
    }
    const std::string text = process::lossy_utf8(view);
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    const std::size_t first = lines.size() > LOG_TAIL_LINES ? lines.size() - LOG_TAIL_LINES : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

std::filesystem::path job_process_identity_path(const std::filesystem::path& log_path) {
    auto path = log_path;
    path += ".process";
    return path;
}

Result<void> record_job_process_identity(const std::filesystem::path& log_path, pid_t pid) {
    const auto identity = process::identify_process(pid);
    if (!identity) return fail("Velmarr could not read the start time of background job process " + std::to_string(pid) + ".");
    auto written = write_file(job_process_identity_path(log_path), process::identity_json(*identity).dump(), 0600);
    if (!written) return fail("Velmarr could not record its background job process: " + written.error());
    return {};
}

bool stop_leftover_job_group(const std::filesystem::path& log_path, std::chrono::milliseconds wait) {
    const auto identity_path = job_process_identity_path(log_path);
    const std::string text = read_small_file(identity_path);
    if (text.empty()) return false;
    bool stopped = false;
    if (const auto identity = process::identity_from_json(json::Value::parse(text, nullptr, false))) {
        stopped = process::stop_process_trees({*identity}, wait).signalled;
    }
    std::error_code ignored;
    std::filesystem::remove(identity_path, ignored);
    return stopped;
}

std::filesystem::path run_process_anchor(const std::filesystem::path& runtime_dir, std::string_view session_id) {
    return stream_journal_path(runtime_dir, session_id);
}

void repair_store_after_restart(VelmarrStore& store, const std::filesystem::path& runtime_dir, std::uint64_t now) {
    constexpr std::string_view INTERRUPTED = "Interrupted when TALIX OS restarted";
    // Launches recorded outside any session's files (a model switch's
    // activation, a native turn) are stopped before a session reads
    // "interrupted".
    (void)stop_leftover_launches(runtime_dir, STOP_WAIT);
    for (auto& [id, record] : store.sessions) {
        // A turn's agent group outlives a crash of this process like a job's.
        stop_leftover_job_group(run_process_anchor(runtime_dir, id), STOP_WAIT);
        orphan_running_jobs(record, now);

        if (!record.inflight_queued_batch.empty()) {
            std::set<std::string> order_ids;
            for (const auto& turn : record.inflight_queued_batch) {
                if (turn.work_order_id) order_ids.insert(*turn.work_order_id);
            }
            std::vector<QueuedTurn> queue = std::move(record.inflight_queued_batch);
            queue.insert(queue.end(), std::make_move_iterator(record.pending_turns.begin()),
                         std::make_move_iterator(record.pending_turns.end()));
            record.pending_turns = std::move(queue);
            record.inflight_queued_batch.clear();
            record.session.queued_count = record.pending_turns.size();
            update_work_orders(record, order_ids, "queued", "Preserved after TALIX OS restarted", now);
        }

        auto& status = record.session.status;
        if (status == "resting") {
            status = "idle";
            record.session.last_line = "TALIX restarted — background-job wake pending";
        } else if (status == "working" || status == "switching") {
            status = "idle";
            record.session.last_line = std::string(INTERRUPTED);
            json::Value event = json::Value::object();
            event["kind"] = "turn_done";
            event["outcome"] = "interrupted";
            event["summary"] = INTERRUPTED;
            (void)push_event(record, std::move(event));
        }

        record.native_sessions.clear();
        record.session.pending_model_id.reset();
        std::set<std::string> running;
        for (const auto& order : record.work_orders) {
            if (order.status == "running") running.insert(order.id);
        }
        update_work_orders(record, running, "interrupted", INTERRUPTED, now);
    }
    store.pending_model_id.reset();
    for (auto& [owner, model] : store.account_models) model.pending_model_id.reset();
}

}  // namespace talix::velmarr
