#include "shell/plugins/file_dialog.h"

#include <gtk/gtk.h>

#include <utility>

#include "shell/plugins/glib_handles.h"

namespace talix::shell::plugins {
namespace {

constexpr std::string_view GLOB_CHARACTERS = "*?[]\\";

bool is_utf8(std::string_view text) {
    return text.find('\0') == std::string_view::npos &&
           g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool is_plain_extension(std::string_view extension) {
    if (extension == "*") return true;
    if (extension.empty() || !is_utf8(extension) || extension.find('/') != std::string_view::npos ||
        extension.find_first_of(GLOB_CHARACTERS) != std::string_view::npos)
        return false;
    for (char c : extension)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

GtkFileChooserAction action_for(FileDialogOptions::Mode mode) {
    switch (mode) {
        case FileDialogOptions::Mode::OpenFolder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        case FileDialogOptions::Mode::SaveFile: return GTK_FILE_CHOOSER_ACTION_SAVE;
        case FileDialogOptions::Mode::OpenFile: break;
    }
    return GTK_FILE_CHOOSER_ACTION_OPEN;
}

const char* default_title(FileDialogOptions::Mode mode) {
    switch (mode) {
        case FileDialogOptions::Mode::OpenFolder: return "Choose Folder";
        case FileDialogOptions::Mode::SaveFile: return "Save File";
        case FileDialogOptions::Mode::OpenFile: break;
    }
    return "Open File";
}

}  // namespace

std::string extension_pattern(std::string_view extension) {
    if (extension == "*") return "*";
    std::string pattern = "*.";
    for (char c : extension) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            pattern += '[';
            pattern += lower ? c : static_cast<char>(c - 'A' + 'a');
            pattern += lower ? static_cast<char>(c - 'a' + 'A') : c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

Result<std::unique_ptr<FileDialog>> FileDialog::create(const FileDialogOptions& options) {
    if (!is_utf8(options.title) || !is_utf8(options.default_name))
        return fail("A file dialog's title and proposed name must be UTF-8 text.");
    for (const FileFilter& filter : options.filters) {
        if (filter.name.empty() || !is_utf8(filter.name) || filter.extensions.empty())
            return fail("Every file filter needs a name and at least one extension.");
        for (const std::string& extension : filter.extensions)
            if (!is_plain_extension(extension))
                return fail("A file filter's extensions must be plain names such as \"png\".");
    }

    const char* title = options.title.empty() ? default_title(options.mode) : options.title.c_str();
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title, options.parent, action_for(options.mode), nullptr, nullptr);
    std::unique_ptr<FileDialog> dialog(new FileDialog(native));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), options.parent != nullptr);

    for (const FileFilter& filter : options.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const std::string& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the floating reference
    }
    if (options.folder) gtk_file_chooser_set_current_folder(chooser, options.folder->c_str());
    if (options.mode == FileDialogOptions::Mode::SaveFile) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!options.default_name.empty()) gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
    }
    dialog->m_response_handler =
        g_signal_connect(native, "response", G_CALLBACK(&FileDialog::on_response), dialog.get());
    return dialog;
}

FileDialog::~FileDialog() {
    if (m_native == nullptr) return;
    g_signal_handler_disconnect(m_native, m_response_handler);
    if (m_done) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(m_native));
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(m_native));
    g_object_unref(m_native);
}

void FileDialog::show(Done done) {
    if (m_done) {
        done(fail("This file dialog is already showing."));
        return;
    }
    m_done = std::move(done);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(m_native));
}

FileDialogResult FileDialog::run() {
    CHandle<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(nullptr, FALSE));
    std::optional<FileDialogResult> outcome;
    show([&](FileDialogResult result) {
        outcome = std::move(result);
        g_main_loop_quit(loop.get());
    });
    if (!outcome) g_main_loop_run(loop.get());
    return std::move(*outcome);
}

void FileDialog::cancel() {
    if (!m_done) return;
    // A hidden native dialog emits no response, so the outcome is given here.
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(m_native));
    finish(std::nullopt);
}

void FileDialog::finish(FileDialogResult result) {
    // The callback may destroy this FileDialog: take it out first and touch
    // nothing of ours afterwards.
    Done done = std::exchange(m_done, nullptr);
    if (done) done(std::move(result));
}

void FileDialog::on_response(void* native, int response, void* self_data) {
    auto* self = static_cast<FileDialog*>(self_data);
    if (response != GTK_RESPONSE_ACCEPT) {
        self->finish(std::nullopt);
        return;
    }
    GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native)));
    if (!file) {
        self->finish(std::nullopt);
        return;
    }
    GCharPtr path(g_file_get_path(file.get()));
    if (!path) {
        self->finish(fail("The chosen item is not on a local disk."));
        return;
    }
    self->finish(std::filesystem::path(path.get()));
}

}  // namespace talix::shell::plugins
