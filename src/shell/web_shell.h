// WebShell: the windows of the application, each a GTK window around a
// WebKit web view that shows the embedded interface, with the command bridge
// into the dispatcher and the delivery of events to the pages. It owns the web
// context (with the private interface scheme) and every window it opened; the
// application handle it gives to commands refers to it weakly, so a handle
// that outlives the shell does nothing. Create, use and destroy a WebShell on
// the main thread only (after GTK is initialised); its application handle may
// be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "shell/shell_config.h"

namespace talix::dispatcher {
class ByteHandoffs;
class Dispatcher;
}

struct _GtkApplication;
struct _GtkWindow;
struct _WebKitWebView;

namespace talix::shell {

class ShellPlugins;

class WebShell {
public:
    struct Options {
        // Allow WebDriver sessions: the web context accepts automation and
        // every web view is created as controlled by automation. Only for a
        // run started with --automation.
        bool automation = false;
        // Keep no website data on disk (tests).
        bool ephemeral_storage = false;
        // When set, every window joins this application, which then runs as
        // long as one is open.
        _GtkApplication* application = nullptr;
        // The assembled plugins: the opener takes the outside links of
        // interface windows, the dialogs serve the built-in operations. Null
        // gives the plugins with their standard settings.
        std::shared_ptr<const ShellPlugins> plugins;
        // Called on the main thread when a window is asked to close (by the
        // user or the window manager), with the window's label; true keeps
        // the window open. Unset, every window closes when asked.
        std::function<bool(std::string_view label)> close_requested;
        // The bytes commands hand to pages through the interface scheme
        // (read-aloud audio). Null: the scheme refuses every handoff path.
        std::shared_ptr<dispatcher::ByteHandoffs> handoffs;
    };

    // Records the calling thread as the main thread.
    [[nodiscard]] static std::unique_ptr<WebShell> create(std::shared_ptr<const dispatcher::Dispatcher> dispatcher,
                                                          Options options);
    // Closes every window the shell still has open.
    ~WebShell();
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    // The handle the shell puts into every invocation; usable from any thread.
    // Its window requests act on the main thread and answer what happened
    // there (a closed window fails them); from another thread the caller
    // waits for the main thread to carry them out.
    std::shared_ptr<dispatcher::AppHandle> app() const;

    // Opens and shows a window that loads `definition.uri`, keeping its web
    // view within `definition.navigation`. Refused when a window with that
    // label is already open.
    [[nodiscard]] Result<_GtkWindow*> open_window(const WindowDefinition& definition);

    // Hides every open window at once and has the display carry it out, so
    // an exit that still winds down work looks done to the user.
    void hide_windows();

    // Hands on, in the order they were called, the commands the pages called
    // while a step ran under the application handle's serve_windows_while
    // and stops holding them; the setup calls it once it has ended. Main
    // thread only.
    void release_held_commands();

    // The plugins the shell uses.
    const ShellPlugins& plugins() const;

    // The open window labelled `label` and its web view, or null.
    _GtkWindow* window(std::string_view label) const;
    _WebKitWebView* web_view(std::string_view label) const;
    // The child view labelled `label` over an interface window, or null.
    _WebKitWebView* child_web_view(std::string_view label) const;

    struct Impl;

private:
    explicit WebShell(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

// Brings the window labelled "main" forward: asks it to show itself, then to
// take the focus; a failure of either is dropped and the second is still
// asked. Does nothing when no such window is open.
void activate_main_window(dispatcher::AppHandle& app);

// A later launch of the program reached this running instance with its
// arguments: a launch-at-login start ("--background" among them, exactly)
// changes nothing; any other brings the main window forward.
void handle_second_instance(dispatcher::AppHandle& app, std::span<const std::string> arguments);

}  // namespace talix::shell
