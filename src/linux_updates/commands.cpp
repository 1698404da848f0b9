#include <exception>
#include <filesystem>
#include <mutex>

#include "linux_updates/download.h"
#include "linux_updates/install.h"
#include "linux_updates/manifest_check.h"

namespace talix::linux_updates {
namespace {

ShellSeams& seams_cell() {
    static ShellSeams seams;
    return seams;
}

// The kind as the bridge reads an enumeration: its text, or the bridge's
// refusal before the command runs.
Result<Kind> kind_argument(std::string_view command, const std::string& text) {
    if (auto kind = kind_from_text(text)) return *kind;
    return fail("invalid args `kind` for command `" + std::string(command) + "`: unknown variant `" + text.substr(0, 32) +
                "`, expected one of `deb`, `appimage`");
}

Result<json::Ordered> progress_command(std::string kind_text) {
    auto kind = TRY(kind_argument("read_linux_update_progress", kind_text));
    auto progress = TRY(read_linux_update_progress(kind));
    auto answer = to_json(progress);
    // The manifest this build checks, so that the interface asks for the
    // channel the core is set to (a private or test deployment included).
    answer["manifestUrl"] = manifest_address(release_channel_from_environment());
    return answer;
}

Result<json::Ordered> download_command(std::string kind_text, std::string expected_version) {
    auto kind = TRY(kind_argument("download_linux_update_package", kind_text));
    auto cache = application_cache_folder();
    if (!cache) return fail("Unable to find the update cache.");
    try {
        auto record = TRY(download(*cache, kind, expected_version, release_channel_from_environment()));
        return to_json(record);
    } catch (...) {
        return fail("The update download stopped unexpectedly.");
    }
}

Result<void> reveal_command(std::string download_id) {
    const auto& reveal = seams_cell().reveal;
    return reveal_linux_update_package(download_id, [&](const std::filesystem::path& path) -> Result<void> {
        if (!reveal) return fail("no file manager");
        return reveal(path);
    });
}

Result<void> restart_command() {
    std::error_code error;
    auto running = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("Open the updated TALIX application from your application launcher.");
    return restart_after_linux_update("/usr/bin/talix-os", running, [] {
        if (seams_cell().restart) seams_cell().restart();
    });
}

Result<json::Ordered> install_command(std::string download_id) {
    try {
        auto done = TRY(install(download_id, pkexec_runner()));
        return to_json(done);
    } catch (...) {
        return fail("The installation stopped unexpectedly.");
    }
}

Result<json::Ordered> install_from_manifest_command(std::string url) {
    auto cache = application_cache_folder();
    if (!cache) return fail("Unable to find the update cache.");
    try {
        return install_update_from_manifest(url, *cache, release_channel_from_environment(), account_update_tokens(),
                                            pkexec_runner());
    } catch (...) {
        return fail("The installation stopped unexpectedly.");
    }
}

Result<json::Value> check_update_manifest_command(std::string url) {
    return fetch_update_manifest(url, update_channel(release_channel_from_environment()), account_update_tokens());
}

}  // namespace

dispatcher::CommandTable command_table(ShellSeams seams) {
    seams_cell() = std::move(seams);
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    dispatcher::CommandTable table;
    table.push_back(command<&progress_command>("read_linux_update_progress", arg<std::string>("kind")));
    table.push_back(command<&download_command>("download_linux_update_package", arg<std::string>("kind"),
                                               arg<std::string>("expectedVersion")));
    table.push_back(command<&install_command>("install_linux_update_package", arg<std::string>("downloadId")));
    table.push_back(command<&reveal_command>("reveal_linux_update_package", arg<std::string>("downloadId")));
    table.push_back(command<&restart_command>("restart_after_linux_update"));
    // Waits on the network (and curl): never on the thread that delivers invocations.
    table.push_back(
        command<&check_update_manifest_command>("check_update_manifest", on_blocking_pool, arg<std::string>("url")));
    // Downloads, then waits for the administrator's consent: on the blocking pool like the two steps it joins.
    table.push_back(command<&install_from_manifest_command>("install_update_from_manifest", on_blocking_pool,
                                                            arg<std::string>("url")));
    return table;
}

}  // namespace talix::linux_updates
