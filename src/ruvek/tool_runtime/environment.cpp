#include "ruvek/tool_runtime/environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "crypto/uuid.h"
#include "host_process/host_process.h"
#include "process/capture.h"
#include "process/command.h"
#include "process/lossy_utf8.h"
#include "ruvek/tool_runtime/arguments.h"
#include "ruvek/tool_runtime/http_fetch.h"

namespace talix::ruvek::tool_runtime {
namespace {

constexpr std::size_t max_path_bytes = 4096;
constexpr std::size_t max_write_bytes = 524288;
constexpr std::size_t max_diff_bytes = 32768;
constexpr std::uint64_t default_list_entries = 200;
constexpr std::uint64_t max_list_entries = 500;
constexpr std::size_t max_command_bytes = 4000;
constexpr std::uint64_t min_timeout_ms = 100;
constexpr std::uint64_t max_shell_timeout_ms = 30000;
constexpr std::uint64_t default_shell_timeout_ms = 10000;

bool has_parent_component(std::string_view trimmed) {
    const std::filesystem::path path{std::string(trimmed)};
    return std::any_of(path.begin(), path.end(), [](const std::filesystem::path& part) { return part == ".."; });
}

// The canonical path when it is the canonical root or lies below it,
// compared component by component.
Result<std::filesystem::path> scope_under(const std::filesystem::path& root, std::string_view folder) {
    const std::string_view trimmed = unicode::trim_whitespace(folder);
    if (trimmed.empty()) return fail("Folder path is blank.");
    const std::filesystem::path path{std::string(trimmed)};
    if (!path.is_absolute()) return fail("Folder shell actions require an absolute TALIX OS path.");
    std::error_code error;
    const std::filesystem::path canonical_root = std::filesystem::canonical(root, error);
    if (error) return fail("Unable to resolve TALIX workspace root: " + error.message());
    const std::filesystem::path canonical_path = std::filesystem::canonical(path, error);
    if (error) return fail("Unable to resolve folder path: " + error.message());
    auto root_it = canonical_root.begin();
    auto path_it = canonical_path.begin();
    for (; root_it != canonical_root.end(); ++root_it, ++path_it) {
        if (path_it == canonical_path.end() || *path_it != *root_it)
            return fail("Folder shell actions are limited to the TALIX OS workspace.");
    }
    return canonical_path;
}

// Opens `path` (canonical, inside `root`) by walking down from the root one
// component at a time without following any link, so a link swapped in after
// the confinement check cannot lead the open elsewhere. `final_flags` apply
// to the last component (O_NOFOLLOW is added).
std::expected<UniqueFd, int> open_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                                          int final_flags) {
    UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid()) return std::unexpected(errno);
    const std::filesystem::path relative = path.lexically_relative(root);
    if (relative.empty() || relative.begin()->string() == "..") return std::unexpected(EXDEV);
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        if (part == "." || part.empty()) continue;
        parts.push_back(part.string());
    }
    if (parts.empty()) {
        UniqueFd again(::openat(current.get(), ".", final_flags | O_CLOEXEC));
        if (!again.valid()) return std::unexpected(errno);
        return again;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const int flags = last ? (final_flags | O_NOFOLLOW | O_CLOEXEC)
                               : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        UniqueFd next(::openat(current.get(), parts[i].c_str(), flags, 0666));
        if (!next.valid()) return std::unexpected(errno);
        current = std::move(next);
    }
    return current;
}

json::Value receipt(std::string_view tool_id, const json::Value& arguments, std::string_view outcome) {
    json::Value out = json::Value::object();
    out["toolId"] = std::string(tool_id);
    out["argumentHash"] = argument_hash(arguments);
    out["outcome"] = std::string(outcome);
    return out;
}

RuvekToolExecution completed(std::string summary, json::Value output, json::Value proof) {
    RuvekToolExecution out;
    out.summary = std::move(summary);
    out.provider_result = output;
    out.output = std::move(output);
    out.proof = std::move(proof);
    return out;
}

// Lines split at line feeds; a carriage return before the feed belongs to
// the break; a final feed leaves no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

// Every current line removed, every proposed line added, cut at the diff
// bound (at a character boundary) with the truncation marker.
std::string build_diff(std::string_view current, std::string_view proposed) {
    std::string diff = "--- current\n+++ proposed\n";
    const auto append = [&diff](char sign, std::string_view line) {
        diff.push_back(sign);
        diff.append(line);
        diff.push_back('\n');
        if (diff.size() < max_diff_bytes) return true;
        diff.resize(utf8_prefix(diff, max_diff_bytes).size());
        diff.append(truncation_marker);
        return false;
    };
    for (std::string_view line : split_lines(current))
        if (!append('-', line)) return diff;
    for (std::string_view line : split_lines(proposed))
        if (!append('+', line)) return diff;
    return diff;
}

constexpr std::size_t max_shell_stream_bytes = 65536;

// The variables a shell command may keep from the application's environment,
// in this order, each as the host-process rules give it.
constexpr std::string_view retained_shell_variables[] = {"PATH",    "Path",   "PATHEXT", "SystemRoot", "WINDIR",
                                                         "COMSPEC", "TEMP",   "TMP",     "LANG",       "LC_ALL"};

// The bounded time-out in milliseconds, never above the environment's ceiling
// (itself never below the minimum).
std::uint64_t shell_timeout_ms(const json::Value& arguments, std::chrono::milliseconds ceiling) {
    const std::uint64_t requested = std::clamp<std::uint64_t>(
        optional_u64(arguments, "timeoutMs").value_or(default_shell_timeout_ms), min_timeout_ms, max_shell_timeout_ms);
    const auto limit = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(0, ceiling.count())),
                                               min_timeout_ms);
    return std::min(requested, limit);
}

// The program keeps its own state inside the workspace: system/ (the
// account, keys' references, the main database), the artifact blobs
// (files/.artifact-blobs) and database files beside the user's folders. The
// file tools answer a path to any of them as they answer a path outside the
// workspace. Other hidden folders are the user's (.github/, .vscode/, a
// project's .git/) and can be read; nothing is written into a .git folder,
// whose hooks and configuration git would run or follow. `canonical` lies
// under `root` (both canonical).
bool is_database_name(std::string_view name) {
    for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
        if (name.ends_with(suffix)) {
            name.remove_suffix(suffix.size());
            break;
        }
    }
    return name.ends_with(".db") || name.ends_with(".sqlite") || name.ends_with(".sqlite3");
}

enum class PathUse { read, write };

bool is_program_state(const std::filesystem::path& root, const std::filesystem::path& canonical, PathUse use) {
    const std::filesystem::path relative = canonical.lexically_relative(root);
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        if (part.empty() || part == ".") continue;
        parts.push_back(part.string());
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (i == 0 && parts[i] == "system") return true;
        if (parts[i] == ".artifact-blobs") return true;
        if (use == PathUse::write && parts[i] == ".git") return true;
        if (last && is_database_name(parts[i])) return true;
    }
    return false;
}

constexpr std::string_view OUTSIDE_SCOPE =
    "Ruvek workspace scope refused the path: Folder shell actions are limited to the TALIX OS workspace.";

bool exists_following_links(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

Result<RuvekToolEnvironment> RuvekToolEnvironment::open(const std::filesystem::path& workspace) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::canonical(workspace, error);
    if (error) return fail("Unable to resolve the permitted workspace: " + error.message());
    if (!std::filesystem::is_directory(canonical, error)) return fail("The permitted Ruvek workspace is not a directory");
    return RuvekToolEnvironment(std::move(canonical));
}

Result<std::filesystem::path> RuvekToolEnvironment::validate_existing_path(std::string_view path) const {
    return validate_existing(path, false);
}

Result<std::filesystem::path> RuvekToolEnvironment::validate_existing(std::string_view path, bool for_writing) const {
    if (has_parent_component(unicode::trim_whitespace(path)))
        return fail("Ruvek workspace paths refuse parent traversal components");
    auto scoped = scope_under(m_root, path);
    if (!scoped) return fail("Ruvek workspace scope refused the path: " + scoped.error());
    if (is_program_state(m_root, *scoped, for_writing ? PathUse::write : PathUse::read))
        return fail(std::string(OUTSIDE_SCOPE));
    return std::move(*scoped);
}

Result<std::filesystem::path> RuvekToolEnvironment::validate_write_target(std::string_view path) const {
    const std::string_view trimmed = unicode::trim_whitespace(path);
    if (has_parent_component(trimmed)) return fail("Ruvek workspace paths refuse parent traversal components");
    const std::filesystem::path target{std::string(trimmed)};
    if (!target.is_absolute()) return fail("Ruvek file tools require an absolute workspace path");

    if (exists_following_links(target)) {
        std::filesystem::path canonical = TRY(validate_existing(path, true));
        std::error_code error;
        if (std::filesystem::is_directory(canonical, error))
            return fail("fs.write requires a file path, not a directory");
        return canonical;
    }
    // A new file (or a dangling link, written as the link's own path).
    if (!target.has_parent_path() || target.parent_path() == target)
        return fail("fs.write target has no parent directory");
    const std::filesystem::path name = target.filename();
    if (name.empty()) return fail("fs.write target has no file name");
    const std::string parent = target.parent_path().string();
    if (!unicode::is_valid_utf8(parent)) return fail("fs.write path is not valid Unicode");
    const std::filesystem::path canonical_parent = TRY(validate_existing(parent, true));
    std::error_code error;
    if (!std::filesystem::is_directory(canonical_parent, error)) return fail("fs.write parent is not a directory");
    if (is_program_state(m_root, canonical_parent / name, PathUse::write)) return fail(std::string(OUTSIDE_SCOPE));
    return canonical_parent / name;
}

Result<RuvekToolExecution> RuvekToolEnvironment::execute(std::string_view tool_id,
                                                         const json::Value& arguments) const {
    if (tool_id == "fs.read") return read_file(arguments);
    if (tool_id == "fs.list") return list_directory(arguments);
    if (tool_id == "fs.write") return write_file(arguments);
    if (tool_id == "http.fetch") return fetch(arguments);
    if (tool_id == "shell.exec") return execute_shell(arguments);
    return fail("No receipt-producing built-in executor is registered for " + std::string(tool_id));
}

Result<RuvekToolExecution> RuvekToolEnvironment::read_file(const json::Value& arguments) const {
    const std::string path = TRY(required_string(arguments, "path", max_path_bytes));
    const std::filesystem::path canonical = TRY(validate_existing_path(path));
    std::error_code error;
    if (!std::filesystem::is_regular_file(canonical, error)) return fail("fs.read requires a regular file");

    auto fd = open_beneath(m_root, canonical, O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (!fd) return fail("Unable to open workspace file: " + files::describe_os_error(fd.error()));
    // Re-checked on the descriptor: something else may have been put there.
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) return fail("fs.read requires a regular file");
    BoundedRead read = TRY(read_bounded_fd(fd->get()));
    std::string text = TRY(bounded_utf8(std::move(read.bytes), read.truncated, "fs.read"));
    text = with_truncation_marker(std::move(text), read.truncated);

    const auto bytes_returned = static_cast<std::uint64_t>(text.size());
    json::Value output = json::Value::object();
    output["ok"] = true;
    output["path"] = process::lossy_utf8(canonical.string());
    output["content"] = std::move(text);
    output["truncated"] = read.truncated;
    json::Value proof = receipt("fs.read", arguments, "completed");
    proof["path"] = process::lossy_utf8(canonical.string());
    proof["bytesReturned"] = bytes_returned;
    proof["truncated"] = read.truncated;
    return completed("Ruvek read a workspace file", std::move(output), std::move(proof));
}

Result<RuvekToolExecution> RuvekToolEnvironment::list_directory(const json::Value& arguments) const {
    const std::string path = TRY(required_string(arguments, "path", max_path_bytes));
    const std::filesystem::path canonical = TRY(validate_existing_path(path));
    std::error_code error;
    if (!std::filesystem::is_directory(canonical, error)) return fail("fs.list requires a directory");
    const std::uint64_t limit =
        std::clamp<std::uint64_t>(optional_u64(arguments, "maxEntries").value_or(default_list_entries), 1,
                                  max_list_entries);

    auto fd = open_beneath(m_root, canonical, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail("Unable to list workspace directory: " + files::describe_os_error(fd.error()));
    const int dir_fd = fd->get();
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) return fail("Unable to list workspace directory: " + files::describe_os_error(errno));
    (void)fd->release();
    struct Entry {
        std::string name;
        std::string kind;
    };
    std::vector<Entry> entries;
    std::string failure;
    for (;;) {
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            if (errno != 0) failure = "Unable to inspect directory entry: " + files::describe_os_error(errno);
            break;
        }
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = item->d_type;
        if (type == DT_UNKNOWN) {
            struct stat info {};
            if (::fstatat(::dirfd(dir), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                failure = "Unable to inspect directory entry type: " + files::describe_os_error(errno);
                break;
            }
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK
                                                                                                           : DT_FIFO;
        }
        const char* kind = type == DT_DIR ? "directory" : type == DT_REG ? "file" : type == DT_LNK ? "symlink" : "other";
        entries.push_back({process::lossy_utf8(name), kind});
    }
    ::closedir(dir);
    if (!failure.empty()) return fail(failure);

    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const bool truncated = entries.size() > limit;
    if (truncated) entries.resize(limit);

    json::Value listed = json::Value::array();
    for (Entry& entry : entries) {
        json::Value item = json::Value::object();
        item["name"] = std::move(entry.name);
        item["kind"] = std::move(entry.kind);
        listed.push_back(std::move(item));
    }
    json::Value output = json::Value::object();
    output["ok"] = true;
    output["path"] = process::lossy_utf8(canonical.string());
    output["entries"] = std::move(listed);
    output["truncated"] = truncated;
    json::Value proof = receipt("fs.list", arguments, "completed");
    proof["path"] = process::lossy_utf8(canonical.string());
    proof["entryCount"] = static_cast<std::uint64_t>(entries.size());
    proof["truncated"] = truncated;
    return completed("Ruvek listed a workspace directory", std::move(output), std::move(proof));
}

Result<RuvekToolExecution> RuvekToolEnvironment::write_file(const json::Value& arguments) const {
    const std::string path = TRY(required_string(arguments, "path", max_path_bytes));
    const std::filesystem::path target = TRY(validate_write_target(path));
    const std::string content = TRY(required_string_allow_empty(arguments, "content", max_write_bytes));
    if (!target.has_parent_path()) return fail("fs.write target has no parent directory");
    const std::string name = target.filename().string();

    // Everything below goes through the validated folder's descriptor, never
    // through the path text again.
    auto parent = open_beneath(m_root, target.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!parent) return fail("Unable to stage workspace file write: " + files::describe_os_error(parent.error()));
    const int dir_fd = parent->get();

    // A replaced file keeps its own mode, so a private file never widens.
    std::optional<mode_t> kept_mode;
    struct stat existing {};
    if (::fstatat(dir_fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode))
        kept_mode = existing.st_mode & 07777;

    const std::string staged = ".talix-ruvek-write-" + crypto::Uuid::random_v4().hyphenated() + ".tmp";
    UniqueFd out(::openat(dir_fd, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kept_mode.value_or(0666)));
    if (!out.valid()) return fail("Unable to stage workspace file write: " + files::describe_os_error(errno));
    const auto discard = [&] { (void)::unlinkat(dir_fd, staged.c_str(), 0); };
    if (kept_mode && ::fchmod(out.get(), *kept_mode) != 0) {
        const int code = errno;
        out.reset();
        discard();
        return fail("Unable to stage workspace file write: " + files::describe_os_error(code));
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t got = ::write(out.get(), content.data() + written, content.size() - written);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            const int code = got < 0 ? errno : EIO;
            out.reset();
            discard();
            return fail("Unable to stage workspace file bytes: " + files::describe_os_error(code));
        }
        written += static_cast<std::size_t>(got);
    }
    if (::fsync(out.get()) != 0) {
        const int code = errno;
        out.reset();
        discard();
        return fail("Unable to stage workspace file bytes: " + files::describe_os_error(code));
    }
    out.reset();
    if (::renameat(dir_fd, staged.c_str(), dir_fd, name.c_str()) != 0) {
        const int code = errno;
        discard();
        return fail("Unable to commit approved workspace file write: " + files::describe_os_error(code));
    }

    json::Value output = json::Value::object();
    output["ok"] = true;
    output["path"] = process::lossy_utf8(target.string());
    output["bytesWritten"] = static_cast<std::uint64_t>(content.size());
    json::Value proof = receipt("fs.write", arguments, "completed");
    proof["path"] = process::lossy_utf8(target.string());
    proof["bytesWritten"] = static_cast<std::uint64_t>(content.size());
    return completed("Ruvek applied an approved workspace file change", std::move(output), std::move(proof));
}

std::vector<std::pair<std::string, std::string>> retain_minimal_shell_environment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::string_view name : retained_shell_variables) {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) continue;
        if (auto kept = host_process::host_environment_value(name, value)) out.emplace_back(name, std::move(*kept));
    }
    return out;
}

Result<RuvekToolExecution> RuvekToolEnvironment::execute_shell(const json::Value& arguments) const {
    const std::string command = TRY(required_string(arguments, "command", max_command_bytes));
    if (command.find('\0') != std::string::npos) return fail("shell.exec command contains a null byte");
    const std::string cwd = TRY(required_string(arguments, "cwd", max_path_bytes));
    // A shell may write where it runs.
    const std::filesystem::path folder = TRY(validate_existing(cwd, true));
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return fail("shell.exec cwd must be a workspace directory");
    const std::uint64_t timeout_ms = shell_timeout_ms(arguments, m_max_timeout);

    // The command line is one argument of the shell; nothing from the call
    // reaches the program, the environment or the streams.
    process::Command shell = host_process::host_command("/bin/sh");
    shell.args({"-c", command});
    shell.current_dir(folder.string());
    shell.env_clear();
    for (auto& [name, value] : retain_minimal_shell_environment()) shell.env(name, value);
    shell.set_stdin(process::Stdio::null());

    process::CaptureLimits limits;
    limits.stdout_cap = max_shell_stream_bytes;
    limits.stderr_cap = max_shell_stream_bytes;
    // At the time-out the whole process group is killed, so a grandchild
    // holding the pipes cannot keep the call waiting.
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    limits.grace = std::chrono::milliseconds(0);
    auto captured = process::run_captured(shell, limits);
    if (!captured) return fail("Unable to start approved shell command: " + captured.error());

    const bool timed_out = captured->timed_out;
    std::string out_text = with_truncation_marker(process::lossy_utf8(captured->stdout_bytes), captured->stdout_truncated);
    std::string err_text = with_truncation_marker(process::lossy_utf8(captured->stderr_bytes), captured->stderr_truncated);
    json::Value exit_code = nullptr;
    if (const auto code = captured->status.code()) exit_code = *code;

    json::Value proof = receipt("shell.exec", arguments, timed_out ? "timed_out" : "completed");
    proof["cwd"] = process::lossy_utf8(folder.string());
    proof["exitCode"] = exit_code;
    proof["timedOut"] = timed_out;
    proof["stdoutBytes"] = static_cast<std::uint64_t>(out_text.size());
    proof["stderrBytes"] = static_cast<std::uint64_t>(err_text.size());
    proof["stdoutTruncated"] = captured->stdout_truncated;
    proof["stderrTruncated"] = captured->stderr_truncated;
    proof["wildcardApproval"] = false;
    json::Value output = json::Value::object();
    output["ok"] = !timed_out && captured->status.success();
    output["exitCode"] = std::move(exit_code);
    output["timedOut"] = timed_out;
    output["stdout"] = std::move(out_text);
    output["stderr"] = std::move(err_text);
    output["stdoutTruncated"] = captured->stdout_truncated;
    output["stderrTruncated"] = captured->stderr_truncated;
    return completed(timed_out ? "Ruvek stopped an approved shell command at its hard timeout"
                               : "Ruvek completed an explicitly approved shell command",
                     std::move(output), std::move(proof));
}

Result<json::Value> RuvekToolEnvironment::preview(const types::RuvekToolSpec& tool,
                                                  const json::Value& arguments) const {
    if (tool.tool_id == "fs.write") return file_diff_preview(arguments);
    if (tool.tool_id == "shell.exec") return shell_preview(arguments);
    if (tool.tool_id == "http.fetch") return network_preview(arguments);
    return generic_tool_preview(tool, arguments);
}

Result<json::Value> RuvekToolEnvironment::network_preview(const json::Value& arguments) const {
    const HttpRequest request = TRY(HttpRequest::parse(arguments));
    json::Value out = json::Value::object();
    out["kind"] = "network_consent";
    out["tool"] = "http.fetch";
    out["risk"] = "medium";
    out["argumentHash"] = argument_hash(arguments);
    out["method"] = request.method;
    out["url"] = request.url;
    out["host"] = request.host.empty() ? json::Value(nullptr) : json::Value(request.host);
    out["bodyBytes"] = static_cast<std::uint64_t>(request.body ? request.body->size() : 0);
    out["timeoutMs"] = static_cast<std::uint64_t>(std::min(request.timeout, m_max_timeout).count());
    out["maxBytes"] = request.max_bytes;
    out["credentialForwarding"] = false;
    out["redirects"] = false;
    // Said plainly: the program's own listeners live on these addresses.
    const auto warning = local_host_warning(request.host);
    out["hostWarning"] = warning ? json::Value(*warning) : json::Value(nullptr);
    return out;
}

Result<RuvekToolExecution> RuvekToolEnvironment::fetch(const json::Value& arguments) const {
    const HttpRequest request = TRY(HttpRequest::parse(arguments));
    const HttpFetchResult reply = TRY(send_bounded(request, std::min(request.timeout, m_max_timeout)));
    const auto kept = static_cast<std::uint64_t>(reply.body.size());
    json::Value output = json::Value::object();
    output["ok"] = reply.status >= 200 && reply.status <= 299;
    output["status"] = reply.status;
    output["url"] = request.url;
    output["contentType"] = reply.content_type ? json::Value(*reply.content_type) : json::Value(nullptr);
    output["body"] = with_truncation_marker(process::lossy_utf8(reply.body), reply.truncated);
    output["truncated"] = reply.truncated;
    json::Value proof = receipt("http.fetch", arguments, "completed");
    proof["method"] = request.method;
    proof["host"] = request.host;
    proof["status"] = reply.status;
    proof["bytesReturned"] = kept;
    proof["truncated"] = reply.truncated;
    proof["credentialForwarding"] = false;
    proof["redirects"] = false;
    return completed("Ruvek completed a consented bounded HTTP request", std::move(output), std::move(proof));
}

Result<json::Value> RuvekToolEnvironment::file_diff_preview(const json::Value& arguments) const {
    const std::string path = TRY(required_string(arguments, "path", max_path_bytes));
    const std::filesystem::path target = TRY(validate_write_target(path));
    const std::string content = TRY(required_string_allow_empty(arguments, "content", max_write_bytes));
    std::string current;
    bool before_truncated = false;
    if (exists_following_links(target)) {
        BoundedRead read = TRY(read_bounded_file(target));
        before_truncated = read.truncated;
        current = TRY(bounded_utf8(std::move(read.bytes), read.truncated, "fs.write"));
    }
    const bool replace = exists_following_links(target);

    json::Value out = json::Value::object();
    out["kind"] = "file_diff";
    out["tool"] = "fs.write";
    out["risk"] = "high";
    out["path"] = process::lossy_utf8(target.string());
    out["operation"] = replace ? "replace" : "create";
    out["argumentHash"] = argument_hash(arguments);
    out["beforeTruncated"] = before_truncated;
    out["beforeBytes"] = static_cast<std::uint64_t>(current.size());
    out["afterBytes"] = static_cast<std::uint64_t>(content.size());
    out["diff"] = build_diff(current, content);
    return out;
}

Result<json::Value> RuvekToolEnvironment::shell_preview(const json::Value& arguments) const {
    const std::string command = TRY(required_string(arguments, "command", max_command_bytes));
    if (command.find('\0') != std::string::npos) return fail("shell.exec command contains a null byte");
    const std::string cwd = TRY(required_string(arguments, "cwd", max_path_bytes));
    // A shell may write where it runs.
    const std::filesystem::path folder = TRY(validate_existing(cwd, true));
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return fail("shell.exec cwd must be a workspace directory");

    json::Value out = json::Value::object();
    out["kind"] = "shell_command";
    out["tool"] = "shell.exec";
    out["risk"] = "critical";
    out["argumentHash"] = argument_hash(arguments);
    out["command"] = command;
    out["cwd"] = process::lossy_utf8(folder.string());
    out["timeoutMs"] = shell_timeout_ms(arguments, m_max_timeout);
    out["environment"] = "minimal inherited executable path only";
    out["wildcardApproval"] = false;
    out["message"] = "Approval applies only to this exact command, cwd, and argument hash.";
    return out;
}

json::Value generic_tool_preview(const types::RuvekToolSpec& tool, const json::Value& arguments) {
    json::Value out = json::Value::object();
    out["kind"] = "tool_request";
    out["tool"] = tool.tool_id;
    out["displayName"] = tool.display_name;
    out["risk"] = tool.risk;
    out["capability"] = tool.capability;
    out["argumentHash"] = argument_hash(arguments);
    out["message"] = "This registered tool requires explicit approval before execution.";
    return out;
}

}  // namespace talix::ruvek::tool_runtime
