// The plugins the shell is assembled with, in this order: single
// instance (a later launch hands its arguments to handle_second_instance),
// launch at login (entry "TALIX OS", started with "--background"), the file
// dialogs, desktop notifications and the opener for links and local paths.
// The desktop run makes one ShellPlugins when it starts, uses it itself (the
// second-launch callback, the dialogs of its built-in operations, the browser
// for outside links) and registers it as a managed state, so a command can
// take it by type (state<shell::ShellPlugins>). Any thread may call it, except
// file_dialog and second_instance, which belong to the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/plugins/file_dialog.h"
#include "shell/plugins/launch_at_login.h"

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::shell {

class ShellPlugins {
public:
    // What a later launch of the program hands to the running instance.
    using SecondInstance = std::function<void(dispatcher::AppHandle& app, std::span<const std::string> arguments)>;

    // Launch at login: the entry "TALIX OS" starts
    // this program with the one argument "--background".
    static plugins::LaunchAtLoginSettings standard_launch_at_login();

    struct Settings {
        // Single instance: the callback (handle_second_instance when empty).
        SecondInstance second_instance;
        plugins::LaunchAtLoginSettings launch_at_login = standard_launch_at_login();
    };

    // The plugins with their standard settings.
    ShellPlugins();
    explicit ShellPlugins(Settings settings);

    // Single instance: a later launch reached this instance with `arguments`.
    void second_instance(dispatcher::AppHandle& app, std::span<const std::string> arguments) const;

    // Launch at login.
    const plugins::LaunchAtLogin& launch_at_login() const noexcept { return m_launch_at_login; }

    // File dialogs: a native chooser, not shown yet.
    [[nodiscard]] Result<std::unique_ptr<plugins::FileDialog>> file_dialog(
        const plugins::FileDialogOptions& options) const;

    // Desktop notifications.
    [[nodiscard]] Result<void> notify(std::string_view title, std::string_view body) const;

    // The opener: a link in the default browser (or mail program), a local
    // path with its default application, or in the file manager.
    [[nodiscard]] Result<void> open_url(std::string_view url) const;
    [[nodiscard]] Result<void> open_path(const std::filesystem::path& path) const;
    [[nodiscard]] Result<void> reveal_path(const std::filesystem::path& path) const;

private:
    SecondInstance m_second_instance;
    plugins::LaunchAtLogin m_launch_at_login;
};

}  // namespace talix::shell
