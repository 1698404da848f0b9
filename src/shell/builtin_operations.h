// The shell's own built-in operations that interface pages may call by name
// ("shell:<group>.<operation>") beside the application's commands, and the
// permission set that governs them: read-only queries, toggling the maximised
// state and broadcasting events are allowed; operations that change windows,
// show message dialogs, post notifications, register launch at login or open
// URLs and files are refused with "Command {name} not allowed by ACL" — the
// interface reaches such effects only through the application's commands.
// Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

struct _GtkWindow;
struct _WebKitWebView;

namespace talix::dispatcher {
class AppHandle;
}

namespace talix::shell {

class ShellPlugins;

inline constexpr std::string_view BUILTIN_OPERATION_PREFIX = "shell:";

enum class BuiltinAccess { allowed, refused };

// The permission the set gives a known built-in operation; none for a name
// the shell does not know.
[[nodiscard]] std::optional<BuiltinAccess> builtin_operation_access(std::string_view name);

// The window a call came from.
struct CallingWindow {
    _GtkWindow* window;
    _WebKitWebView* view;
    dispatcher::AppHandle& app;
    // The shell's plugins (the file dialogs).
    const ShellPlugins& plugins;
};

using BuiltinDone = std::function<void(Result<json::Ordered>)>;

// Carries out a built-in operation for the calling window and calls `done`
// exactly once on the main thread with the JSON answer, or the sentence to
// reject with ("Command {name} not found" for an unknown name, "Command
// {name} not allowed by ACL" for a refused one). Most operations answer
// before this returns; the file dialogs answer when the user has chosen.
void run_builtin_operation(std::string_view name, const json::Value& args, const CallingWindow& caller,
                           BuiltinDone done);

}  // namespace talix::shell
