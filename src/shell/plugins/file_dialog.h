// Native file chooser dialogs (GtkFileChooserNative: the desktop portal's
// chooser where one is in use, GTK's own otherwise) to open a file, choose a
// folder or name a file to save. A FileDialog owns its native dialog; create,
// use and destroy it on the GTK main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct _GtkFileChooserNative;
struct _GtkWindow;

namespace talix::shell::plugins {

struct FileFilter {
    // What the chooser shows for the filter ("Images").
    std::string name;
    // Extensions without the dot ("png"), matched without regard to case;
    // "*" matches every file.
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    enum class Mode { OpenFile, OpenFolder, SaveFile };

    Mode mode = Mode::OpenFile;
    std::string title;
    std::vector<FileFilter> filters;
    // The name proposed in a save dialog.
    std::string default_name;
    // The folder the dialog starts in; absent leaves it to the chooser.
    std::optional<std::filesystem::path> folder;
    // The window the dialog belongs to (modal to it); may be null.
    _GtkWindow* parent = nullptr;
};

// The chosen path, or absent when the user cancelled or closed the dialog.
using FileDialogResult = Result<std::optional<std::filesystem::path>>;

class FileDialog {
public:
    using Done = std::function<void(FileDialogResult)>;

    // Builds the dialog (not shown yet). Fails for text that is not UTF-8, a
    // filter without a name or extensions, or an extension that is empty or
    // holds "/", a control character or a glob character ("*" alone is fine).
    [[nodiscard]] static Result<std::unique_ptr<FileDialog>> create(const FileDialogOptions& options);

    FileDialog(const FileDialog&) = delete;
    FileDialog& operator=(const FileDialog&) = delete;
    // Closes a dialog still showing; its `done` is then not called.
    ~FileDialog();

    // Shows the dialog and returns at once; `done` runs exactly once on the
    // main thread with the outcome. Showing a dialog that is already showing
    // is refused through `done`.
    void show(Done done);

    // Shows the dialog and runs a nested main loop until it is answered.
    [[nodiscard]] FileDialogResult run();

    // Closes a showing dialog as if the user had cancelled it: its `done`
    // gets an absent path. Does nothing when it is not showing.
    void cancel();

    [[nodiscard]] bool showing() const noexcept { return static_cast<bool>(m_done); }

    // The underlying GTK object (owned by this FileDialog), for hosts and
    // tests that drive it.
    [[nodiscard]] _GtkFileChooserNative* native() const noexcept { return m_native; }

private:
    explicit FileDialog(_GtkFileChooserNative* native) noexcept : m_native(native) {}
    void finish(FileDialogResult result);
    static void on_response(void* native, int response, void* self);

    _GtkFileChooserNative* m_native = nullptr;
    unsigned long m_response_handler = 0;
    Done m_done;
};

// The GtkFileFilter pattern for one checked extension: each ASCII letter as a
// bracket of its two cases ("png" -> "*.[pP][nN][gG]"); "*" stays "*".
[[nodiscard]] std::string extension_pattern(std::string_view extension);

}  // namespace talix::shell::plugins
