// Launch at login: an XDG autostart entry ($XDG_CONFIG_HOME/autostart/
// <file>.desktop) that starts this program with fixed arguments when the user
// logs in. A LaunchAtLogin is a plain value holding its settings; the entry
// file on disk is the only state. Any thread may call it; two threads that
// enable and disable at once leave whichever write came last.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::shell::plugins {

struct LaunchAtLoginSettings {
    // The entry's Name= (what session settings show the user).
    std::string entry_name = "TALIX OS";
    // File name of the entry inside the autostart folder.
    std::string file_name = "talix-os.desktop";
    // Arguments after the program in Exec=.
    std::vector<std::string> arguments = {"--background"};
    // The program the entry starts; absent means this process's own program
    // (see own_program_path).
    std::optional<std::filesystem::path> program;
};

class LaunchAtLogin {
public:
    explicit LaunchAtLogin(LaunchAtLoginSettings settings = {});

    // Writes the entry (atomically, mode 0644), replacing an older one, and
    // creates the autostart folder when missing. Enabling twice is the same
    // as enabling once.
    [[nodiscard]] Result<void> enable() const;
    // Removes the entry; succeeds when there is none.
    [[nodiscard]] Result<void> disable() const;
    // True when the entry exists and the session would start it: it is not
    // marked Hidden=true nor X-GNOME-Autostart-enabled=false (what desktop
    // settings tools write to switch an entry off without deleting it).
    [[nodiscard]] Result<bool> is_enabled() const;

    // Where the entry lives.
    [[nodiscard]] Result<std::filesystem::path> entry_path() const;
    // The text enable() writes.
    [[nodiscard]] Result<std::string> entry_text() const;

    [[nodiscard]] const LaunchAtLoginSettings& settings() const noexcept { return m_settings; }

private:
    LaunchAtLoginSettings m_settings;
};

// $XDG_CONFIG_HOME/autostart, or $HOME/.config/autostart when XDG_CONFIG_HOME
// is unset, empty or not absolute (the base-directory rules say to ignore a
// relative value). Fails when no home folder is known.
[[nodiscard]] Result<std::filesystem::path> autostart_folder();

// The path of the running program: $APPIMAGE when this is a packaged run (the
// package's mount point under /tmp is gone after the session ends, so an entry
// pointing into it would never start), else the target of /proc/self/exe. A
// program replaced on disk while running (" (deleted)" in the link) resolves
// to the new file at the same path.
[[nodiscard]] Result<std::filesystem::path> own_program_path();

// One argument of an Exec= line: quoted when it holds a reserved character
// (with ", `, $ and \ backslash-escaped inside the quotes), every % doubled,
// then escaped as a desktop-file string value (\ as \\, newline as \n, tab as
// \t, carriage return as \r). Fails for text that a desktop file cannot carry:
// invalid UTF-8 or another control character.
[[nodiscard]] Result<std::string> quote_exec_argument(std::string_view argument);

}  // namespace talix::shell::plugins
