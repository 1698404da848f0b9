#include "background/desktop_open.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "background/provider_oauth_window.h"
#include "base/unicode.h"
#include "host_process/host_process.h"
#include "workspace/app_state.h"
#include "workspace/database.h"
#include "workspace/workspace_layout.h"
#include "workspace/workspace_root.h"

namespace talix::background {

namespace {

using DesktopUrl = std::unique_ptr<CURLU, decltype([](CURLU* u) { curl_url_cleanup(u); })>;

// Whether the text begins with a URL scheme ("name:") other than http(s),
// for texts the parser refuses whole ("javascript:...").
bool has_other_scheme(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
    }
    return true;
}

Result<std::filesystem::path> workspace_confined(std::string_view text) {
    const auto root = TRY(workspace::workspace_root());
    (void)TRY(workspace::initialize_workspace_at(root));
    const auto again = TRY(workspace::workspace_root());
    return workspace::validate_workspace_path_under(again, text);
}

json::Ordered action_result(std::string_view action, const std::filesystem::path& path) {
    json::Ordered out = json::Ordered::object();
    out["action"] = std::string(action);
    out["ok"] = true;
    out["path"] = path.string();
    return out;
}

Result<json::Ordered> open_or_reveal(std::string_view text, bool reveal) {
    const auto path = TRY(workspace_confined(text));
    TRY(launch_local_path(path, reveal));
    return action_result(reveal ? "reveal" : "open", path);
}

Result<void> open_external_url_command(const std::string& url) { return open_external_url(url); }
Result<json::Ordered> open_local_path_command(const std::string& path) { return open_local_path(path); }
Result<json::Ordered> reveal_local_path_command(const std::string& path) { return reveal_local_path(path); }

}  // namespace

Result<void> open_external_url(std::string_view url) {
    const std::string trimmed(unicode::trim_whitespace(url));
    DesktopUrl parsed(curl_url());
    if (!parsed) return fail("External URL is invalid: out of memory");
    const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) {
        if (has_other_scheme(trimmed) && !trimmed.starts_with("http:") && !trimmed.starts_with("https:") &&
            !trimmed.starts_with("HTTP:") && !trimmed.starts_with("HTTPS:"))
            return fail(std::string(URL_SCHEME_REFUSED));
        return fail(std::string("External URL is invalid: ") + curl_url_strerror(code));
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail(std::string(URL_SCHEME_REFUSED));
    const std::string lowered(scheme);
    curl_free(scheme);
    if (lowered != "https" && lowered != "http") return fail(std::string(URL_SCHEME_REFUSED));
    if (auto opened = open_in_system_browser(trimmed); !opened)
        return fail("Unable to open provider login in the default browser: " + opened.error());
    return {};
}

Result<void> launch_local_path(const std::filesystem::path& path, bool reveal) {
    std::filesystem::path target = path;
    if (reveal && path.has_parent_path() && path.parent_path() != path) target = path.parent_path();
    const char* search = std::getenv("PATH");
    process::Command command = host_process::host_command_with_path(
        "xdg-open", search != nullptr ? std::optional<std::string_view>(search) : std::nullopt);
    command.arg(target.string());
    auto child = command.spawn();
    if (!child) return fail("Unable to launch file manager: " + child.error());
    child->detach();
    return {};
}

Result<json::Ordered> open_local_path(std::string_view path) { return open_or_reveal(path, false); }
Result<json::Ordered> reveal_local_path(std::string_view path) { return open_or_reveal(path, true); }

dispatcher::CommandTable desktop_open_command_table() {
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    dispatcher::CommandTable table;
    table.push_back(command<&open_external_url_command>("open_external_url", on_blocking_pool, arg<std::string>("url")));
    table.push_back(command<&open_local_path_command>("open_local_path", on_blocking_pool, arg<std::string>("path")));
    table.push_back(
        command<&reveal_local_path_command>("reveal_local_path", on_blocking_pool, arg<std::string>("path")));
    return table;
}

}  // namespace talix::background
