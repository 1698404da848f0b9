#include "shell/plugins/launch_at_login.h"

#include <fmt/format.h>
#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/files.h"
#include "shell/plugins/glib_handles.h"

namespace talix::shell::plugins {
namespace {

// Characters that force an Exec= argument into double quotes.
constexpr std::string_view EXEC_RESERVED = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside a quoted Exec= argument.
constexpr std::string_view EXEC_QUOTE_ESCAPED = "\"`$\\";

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// A value of type string or localestring: UTF-8 without control characters
// other than the ones the format has escapes for.
Result<std::string> escape_string_value(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return fail("A desktop entry can only hold UTF-8 text.");
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    return fail("A desktop entry cannot hold control characters.");
                out += c;
        }
    }
    return out;
}

Result<std::filesystem::path> home_folder() {
    if (auto home = env_text("HOME"); home && home->front() == '/') return std::filesystem::path(*home);
    // No usable HOME: the password database still knows the account's folder.
    const passwd* entry = ::getpwuid(::getuid());
    if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/')
        return std::filesystem::path(entry->pw_dir);
    return fail("The home folder is not known, so the launch-at-login entry has no place to go.");
}

Result<void> check_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || !name.ends_with(".desktop"))
        return fail("The launch-at-login entry needs a plain file name ending in \".desktop\".");
    return {};
}

}  // namespace

Result<std::string> quote_exec_argument(std::string_view argument) {
    std::string quoted;
    if (argument.empty() || argument.find_first_of(EXEC_RESERVED) != std::string_view::npos) {
        quoted += '"';
        for (char c : argument) {
            if (EXEC_QUOTE_ESCAPED.find(c) != std::string_view::npos) quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    } else {
        quoted.assign(argument);
    }
    // Field codes start with %, so a literal one is written twice.
    std::string unfielded;
    unfielded.reserve(quoted.size());
    for (char c : quoted) {
        unfielded += c;
        if (c == '%') unfielded += '%';
    }
    // The Exec value is a string value too, and its escapes are undone before
    // the quoting: a literal backslash in a quoted argument ends up as four.
    return escape_string_value(unfielded);
}

Result<std::filesystem::path> autostart_folder() {
    std::filesystem::path config;
    if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && xdg->front() == '/') {
        config = *xdg;
    } else {
        config = TRY(home_folder()) / ".config";
    }
    return config / "autostart";
}

Result<std::filesystem::path> own_program_path() {
    if (auto appimage = env_text("APPIMAGE"); appimage && appimage->front() == '/') {
        std::error_code ec;
        if (std::filesystem::is_regular_file(*appimage, ec)) return std::filesystem::path(*appimage);
    }
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("Could not find this program's own path: {}", ec.message()));
    constexpr std::string_view DELETED = " (deleted)";
    const std::string& text = target.native();
    if (text.ends_with(DELETED) && !std::filesystem::exists(target, ec)) {
        std::filesystem::path replaced(text.substr(0, text.size() - DELETED.size()));
        if (std::filesystem::is_regular_file(replaced, ec)) return replaced;
    }
    return target;
}

LaunchAtLogin::LaunchAtLogin(LaunchAtLoginSettings settings) : m_settings(std::move(settings)) {}

Result<std::filesystem::path> LaunchAtLogin::entry_path() const {
    TRY(check_file_name(m_settings.file_name));
    return TRY(autostart_folder()) / m_settings.file_name;
}

Result<std::string> LaunchAtLogin::entry_text() const {
    std::filesystem::path program = m_settings.program ? *m_settings.program : TRY(own_program_path());
    if (!program.is_absolute()) return fail("The program started at login must be named by an absolute path.");
    std::string exec = TRY(quote_exec_argument(program.native()));
    for (const std::string& argument : m_settings.arguments) {
        exec += ' ';
        exec += TRY(quote_exec_argument(argument));
    }
    std::string name = TRY(escape_string_value(m_settings.entry_name));
    if (name.empty()) return fail("The launch-at-login entry needs a name.");
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        name, exec);
}

Result<void> LaunchAtLogin::enable() const {
    std::filesystem::path path = TRY(entry_path());
    std::string text = TRY(entry_text());
    const std::filesystem::path folder = path.parent_path();
    std::error_code ec;
    // Ordinary folder permissions (0777 less the umask), as every other
    // program that adds autostart entries makes them: the folder holds no
    // secrets, and tightening a folder the user already has would be a
    // surprise.
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("Could not create the autostart folder {}: {}", folder.native(), ec.message()));
    if (!std::filesystem::is_directory(folder, ec))
        return fail(fmt::format("Could not create the autostart folder {}: {}", folder.native(),
                                std::strerror(ENOTDIR)));
    // 0644: the entry names only the program and its arguments, which every
    // local user can read in /proc anyway, and it matches what desktop
    // settings tools write; nobody but the owner can change it.
    return files::atomic_write(path, text, 0644);
}

Result<void> LaunchAtLogin::disable() const {
    std::filesystem::path path = TRY(entry_path());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("Could not remove the launch-at-login entry {}: {}", path.native(),
                                std::strerror(errno)));
    return {};
}

Result<bool> LaunchAtLogin::is_enabled() const {
    std::filesystem::path path = TRY(entry_path());
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // A missing entry, or a file where a folder on the way should be: either
    // way there is no entry.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return fail(fmt::format("Could not read the launch-at-login entry {}: {}", path.native(), ec.message()));
    if (!std::filesystem::is_regular_file(status)) return false;

    CHandle<GKeyFile, g_key_file_free> keys(g_key_file_new());
    GError* raw_error = nullptr;
    if (!g_key_file_load_from_file(keys.get(), path.c_str(), G_KEY_FILE_NONE, &raw_error)) {
        GErrorPtr error(raw_error);
        // An unreadable file is a fault to report; one that reads but is not a
        // desktop entry is simply not started by the session.
        if (error->domain == G_FILE_ERROR)
            return fail(fmt::format("Could not read the launch-at-login entry {}: {}", path.native(),
                                    error->message));
        return false;
    }
    constexpr const char* GROUP = "Desktop Entry";
    if (!g_key_file_has_group(keys.get(), GROUP)) return false;
    auto flag = [&](const char* key, bool fallback) {
        GError* err = nullptr;
        gboolean value = g_key_file_get_boolean(keys.get(), GROUP, key, &err);
        if (err != nullptr) {
            g_error_free(err);
            return fallback;
        }
        return value != FALSE;
    };
    return !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
}

}  // namespace talix::shell::plugins
