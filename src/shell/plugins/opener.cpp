#include "shell/plugins/opener.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <array>
#include <cstdlib>
#include <string>
#include <system_error>

#include "host_process/host_process.h"
#include "shell/plugins/glib_handles.h"

namespace talix::shell::plugins {
namespace {

constexpr std::string_view URL_REFUSED = "Only http, https and mailto links can be opened.";

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

// Starts `xdg-open <target>` through the host launcher and lets it run on.
Result<void> start_desktop_opener(const std::string& target, std::string_view what) {
    process::Command command = host_process::host_command("xdg-open");
    command.arg(target);
    command.set_stdin(process::Stdio::null()).set_stdout(process::Stdio::null());
    auto child = command.spawn();
    if (!child.has_value())
        return fail(fmt::format("Could not open the {}: the desktop opener xdg-open could not be started ({}).", what,
                                child.error()));
    child->detach();
    return {};
}

Result<void> check_local_path(const std::filesystem::path& path) {
    if (path.empty() || !path.is_absolute()) return fail("Only absolute local paths can be opened.");
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            return fail(fmt::format("Could not check {}: {}", path.native(), ec.message()));
        return fail(fmt::format("{} does not exist.", path.native()));
    }
    return {};
}

// The session bus address, or absent when this session has none. GLib would
// otherwise try to start a bus of its own (dbus-launch) for a session without
// one, outside the host launcher.
std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
        return std::string(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
    std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
    std::error_code ec;
    if (!std::filesystem::is_socket(socket, ec)) return std::nullopt;
    GCharPtr escaped(g_dbus_address_escape_value(socket.c_str()));
    return fmt::format("unix:path={}", escaped.get());
}

enum class RevealOutcome { Shown, NoFileManager };

Result<RevealOutcome> show_in_file_manager(const std::filesystem::path& path) {
    std::optional<std::string> address = session_bus_address();
    if (!address) return RevealOutcome::NoFileManager;

    GError* raw_error = nullptr;
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw_error));
    if (!uri) {
        GErrorPtr error(raw_error);
        return fail(fmt::format("Could not show {} in the file manager: {}", path.native(), error->message));
    }

    // A connection of our own rather than GLib's shared one: it goes away with
    // this call and follows the session address of this moment.
    GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error));
    if (!bus) {
        g_clear_error(&raw_error);
        return RevealOutcome::NoFileManager;
    }
    std::array<const char*, 2> uris = {uri.get(), nullptr};
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris.data(), ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(REVEAL_TIMEOUT.count()), nullptr, &raw_error));
    GErrorPtr error(raw_error);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (reply) return RevealOutcome::Shown;
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return fail("The file manager did not answer in time.");
    // No service by that name, or one that cannot show items.
    return RevealOutcome::NoFileManager;
}

}  // namespace

Result<void> check_openable_url(std::string_view url) {
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return fail(std::string(URL_REFUSED));
    }
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(std::string(URL_REFUSED));
    std::string_view scheme = url.substr(0, colon);
    for (char c : scheme)
        if (!is_scheme_char(c)) return fail(std::string(URL_REFUSED));
    std::string_view rest = url.substr(colon + 1);
    if (equals_ignoring_case(scheme, "mailto")) return {};
    if (equals_ignoring_case(scheme, "http") || equals_ignoring_case(scheme, "https")) {
        // "http:foo" or "http:///x" leave the browser to guess a host.
        if (rest.size() > 2 && rest.starts_with("//") && rest[2] != '/') return {};
    }
    return fail(std::string(URL_REFUSED));
}

Result<void> open_url(std::string_view url) {
    TRY(check_openable_url(url));
    return start_desktop_opener(std::string(url), "link");
}

Result<void> open_path(const std::filesystem::path& path) {
    TRY(check_local_path(path));
    return start_desktop_opener(path.native(), "path");
}

Result<void> reveal_path(const std::filesystem::path& path) {
    TRY(check_local_path(path));
    if (TRY(show_in_file_manager(path)) == RevealOutcome::Shown) return {};
    // The folder that holds the item; "/a/b/" names "b" just as "/a/b" does.
    std::string item = path.native();
    while (item.size() > 1 && item.back() == '/') item.pop_back();
    std::filesystem::path folder = std::filesystem::path(item).parent_path();
    return start_desktop_opener(folder.native(), "folder");
}

}  // namespace talix::shell::plugins
