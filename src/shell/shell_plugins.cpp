#include "shell/shell_plugins.h"

#include <utility>

#include "shell/plugins/notifications.h"
#include "shell/plugins/opener.h"
#include "shell/shell_config.h"
#include "shell/web_shell.h"

namespace talix::shell {

plugins::LaunchAtLoginSettings ShellPlugins::standard_launch_at_login() {
    plugins::LaunchAtLoginSettings settings;
    settings.entry_name = std::string(PRODUCT_NAME);
    settings.arguments = {std::string(BACKGROUND_ARGUMENT)};
    return settings;
}

ShellPlugins::ShellPlugins() : ShellPlugins(Settings{}) {}

ShellPlugins::ShellPlugins(Settings settings)
    : m_second_instance(settings.second_instance ? std::move(settings.second_instance)
                                                 : SecondInstance(handle_second_instance)),
      m_launch_at_login(std::move(settings.launch_at_login)) {}

void ShellPlugins::second_instance(dispatcher::AppHandle& app, std::span<const std::string> arguments) const {
    m_second_instance(app, arguments);
}

Result<std::unique_ptr<plugins::FileDialog>> ShellPlugins::file_dialog(
    const plugins::FileDialogOptions& options) const {
    return plugins::FileDialog::create(options);
}

Result<void> ShellPlugins::notify(std::string_view title, std::string_view body) const {
    return plugins::notify(title, body);
}

Result<void> ShellPlugins::open_url(std::string_view url) const { return plugins::open_url(url); }

Result<void> ShellPlugins::open_path(const std::filesystem::path& path) const { return plugins::open_path(path); }

Result<void> ShellPlugins::reveal_path(const std::filesystem::path& path) const {
    return plugins::reveal_path(path);
}

}  // namespace talix::shell
