#include "memory/brain_files/editor.h"

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "host_process/host_process.h"
#include "memory/brain_files/brain_files.h"
#include "process/command.h"

namespace talix::memory::brain_files {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> process_path() {
    const char* value = std::getenv("PATH");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

Result<void> start_detached(process::Command command) {
    command.set_stdin(process::Stdio::null()).set_stdout(process::Stdio::null()).set_stderr(process::Stdio::null());
    auto child = command.spawn();
    if (!child) return fail(child.error());
    child->detach();
    return {};
}

}  // namespace

const dispatcher::EnumTable& enum_table(const EditorRoute*) {
    static constexpr std::string_view TEXTS[] = {"code-cli", "vscode-url", "reveal"};
    static constexpr dispatcher::EnumTable TABLE{"EditorRoute", TEXTS};
    return TABLE;
}

const dispatcher::EnumTable& enum_table(const EditorSource*) {
    static constexpr std::string_view TEXTS[] = {"workspace", "original"};
    static constexpr dispatcher::EnumTable TABLE{"EditorSource", TEXTS};
    return TABLE;
}

const dispatcher::RecordTable& record_table(const EditorOpenOutcome*) {
    using dispatcher::field;
    using dispatcher::Presence;
    using R = EditorOpenOutcome;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::route>("route", Presence::required),
        field<&R::path>("path", Presence::required),
        field<&R::source>("source", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"EditorOpenOutcome", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

std::optional<fs::path> DesktopEditorLauncher::code_cli() const { return code_cli_in_path(process_path()); }

Result<void> DesktopEditorLauncher::spawn_code(const fs::path& tool, const std::vector<std::string>& args) const {
    const auto path = process_path();
    process::Command command = host_process::host_command_with_path(
        tool.string(), path ? std::optional<std::string_view>(*path) : std::nullopt);
    command.args(args);
    if (auto started = start_detached(std::move(command)); !started) {
        return fail("Unable to launch the editor CLI: " + started.error());
    }
    return {};
}

Result<void> DesktopEditorLauncher::open_url(std::string_view url) const {
    const auto path = process_path();
    process::Command command =
        host_process::host_command_with_path("xdg-open", path ? std::optional<std::string_view>(*path) : std::nullopt);
    command.arg(std::string(url));
    if (auto started = start_detached(std::move(command)); !started) {
        return fail("Unable to open the editor URL: " + started.error());
    }
    return {};
}

Result<void> DesktopEditorLauncher::reveal(const fs::path& path) const { return launch_local_path(path, true); }

Result<void> launch_local_path(const fs::path& path, bool reveal) {
    const fs::path target = reveal && path.has_parent_path() ? path.parent_path() : path;
    const auto search = process_path();
    process::Command command =
        host_process::host_command_with_path("xdg-open", search ? std::optional<std::string_view>(*search) : std::nullopt);
    command.arg(target.string());
    return start_detached(std::move(command));
}

std::optional<fs::path> code_cli_in_path(const std::optional<std::string>& path_value) {
    if (!path_value) return std::nullopt;
    std::size_t start = 0;
    while (start <= path_value->size()) {
        const std::size_t end = std::min(path_value->find(':', start), path_value->size());
        const fs::path candidate = fs::path(path_value->substr(start, end - start)) / "code";
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::string vscode_file_url(std::string_view path, std::uint32_t line) {
    std::string text(path);
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    const std::size_t first = text.find_first_not_of('/');
    text = first == std::string::npos ? std::string() : text.substr(first);
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '/' || c == '_' || c == '~';
        if (plain) {
            encoded.push_back(c);
        } else {
            encoded += fmt::format("%{:02X}", byte);
        }
    }
    return fmt::format("vscode://file/{}:{}:1", encoded, line);
}

Result<EditorOpenOutcome> open_in_editor_with(const EditorLauncher& launcher, const fs::path& path,
                                              std::optional<std::uint32_t> line, EditorSource source) {
    const std::uint32_t at = line.value_or(1);
    const std::string shown = path.string();
    if (const auto tool = launcher.code_cli()) {
        if (launcher.spawn_code(*tool, {"--goto", fmt::format("{}:{}:1", shown, at)})) {
            return EditorOpenOutcome{EditorRoute::code_cli, shown, source};
        }
    }
    if (launcher.open_url(vscode_file_url(shown, at))) return EditorOpenOutcome{EditorRoute::vscode_url, shown, source};
    TRY(launcher.reveal(path));
    return EditorOpenOutcome{EditorRoute::reveal, shown, source};
}

Result<EditorOpenOutcome> open_verified_original_with(const EditorLauncher& launcher, ledger::MemoryStore& store,
                                                      std::string_view owner_account_ref,
                                                      const std::optional<types::MemoryRecord>& record,
                                                      const fs::path& requested, std::optional<std::uint32_t> line,
                                                      std::string_view refusal) {
    if (!record) return fail(std::string(refusal));
    const auto original = resolve_original_source(store, owner_account_ref, *record);
    if (!original) return fail(std::string(refusal));
    std::error_code ec;
    const fs::path resolved = fs::canonical(requested, ec);
    if (ec || resolved != *original) return fail(std::string(refusal));
    return open_in_editor_with(launcher, *original, line, EditorSource::original);
}

}  // namespace talix::memory::brain_files
