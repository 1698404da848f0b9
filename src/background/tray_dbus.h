// The tray on the session bus: a StatusNotifierItem (org.kde.StatusNotifierItem
// at /StatusNotifierItem) with its menu over com.canonical.dbusmenu at
// /MenuBar. The item registers with org.kde.StatusNotifierWatcher whenever
// one appears on the bus, so a desktop without a tray host yet is no
// failure. Built on the GTK main thread, whose main context then serves the
// bus calls and runs the menu handler; the surface's setters may be called
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "background/companion_state.h"
#include "base/result.h"

namespace talix::background {

// One menu entry: the fixed id the handler is given, its label and whether
// it can be chosen.
struct TrayMenuItem {
    std::string id;
    std::string label;
    bool enabled = true;
};

struct TrayIconSpec {
    std::string id;        // the item's Id property
    std::string title;     // its Title
    std::string icon_name;  // a themed icon name
    std::string tooltip;
    std::vector<TrayMenuItem> items;  // in menu order
    // Called on the main thread with the chosen item's id.
    std::function<void(std::string_view item_id)> on_menu_event;
};

// The dbusmenu id of the item at `index` of the menu's item list (ids start at 1;
// 0 is the root).
[[nodiscard]] constexpr int tray_menu_item_dbus_id(std::size_t index) { return static_cast<int>(index) + 1; }

// Exports the item and its menu on the session bus. Without a session bus
// the surface is built but shows nowhere (as without a tray host).
[[nodiscard]] Result<std::unique_ptr<TraySurface>> create_status_notifier_tray(TrayIconSpec spec);

}  // namespace talix::background
