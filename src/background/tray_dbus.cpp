#include "background/tray_dbus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "background/tray_icon.h"

namespace talix::background {

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";

constexpr const char* TRAY_INTROSPECTION = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="as" direction="in"/>
      <arg type="u" direction="out"/><arg type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" direction="in"/><arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" direction="in"/><arg type="ai" direction="out"/>
    </method>
    <method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>
    <method name="AboutToShowGroup">
      <arg type="ai" direction="in"/><arg type="ai" direction="out"/><arg type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
    <signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
  </interface>
</node>)xml";

// The exported tray. The bus handlers run on the main context that built
// it; the model is also changed by the setters from other threads, so it
// sits behind its own mutex (never held while calling out, except the
// thread-safe signal emission).
class StatusNotifierTray final : public TraySurface {
public:
    explicit StatusNotifierTray(TrayIconSpec spec) : m_spec(std::move(spec)) {}

    ~StatusNotifierTray() override {
        if (m_watch != 0) g_bus_unwatch_name(m_watch);
        if (m_owner != 0) g_bus_unown_name(m_owner);
        if (m_bus != nullptr) {
            if (m_item_registration != 0) g_dbus_connection_unregister_object(m_bus, m_item_registration);
            if (m_menu_registration != 0) g_dbus_connection_unregister_object(m_bus, m_menu_registration);
            g_object_unref(m_bus);
        }
        if (m_node != nullptr) g_dbus_node_info_unref(m_node);
    }

    Result<void> export_on_session_bus() {
        GError* error = nullptr;
        m_node = g_dbus_node_info_new_for_xml(TRAY_INTROSPECTION, &error);
        if (m_node == nullptr) {
            g_clear_error(&error);
            return fail("Unable to create the TALIX OS system tray icon.");
        }
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (m_bus == nullptr) {
            // No session bus: nothing could show the tray; the rest goes on.
            g_clear_error(&error);
            return {};
        }
        static const GDBusInterfaceVTable ITEM_VTABLE = {item_method, item_property, nullptr, {}};
        static const GDBusInterfaceVTable MENU_VTABLE = {menu_method, menu_property, nullptr, {}};
        m_item_registration = g_dbus_connection_register_object(
            m_bus, ITEM_PATH, g_dbus_node_info_lookup_interface(m_node, ITEM_INTERFACE), &ITEM_VTABLE, this, nullptr,
            &error);
        if (m_item_registration != 0)
            m_menu_registration = g_dbus_connection_register_object(
                m_bus, MENU_PATH, g_dbus_node_info_lookup_interface(m_node, MENU_INTERFACE), &MENU_VTABLE, this,
                nullptr, &error);
        if (m_item_registration == 0 || m_menu_registration == 0) {
            // Another companion of this process already shows its tray on
            // these paths; this one stays unseen, as without a tray host.
            const bool taken = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS);
            g_clear_error(&error);
            if (taken) return {};
            return fail("Unable to create the TALIX OS system tray icon.");
        }
        m_service = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
        m_owner = g_bus_own_name_on_connection(m_bus, m_service.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                               nullptr, nullptr, nullptr);
        m_watch = g_bus_watch_name_on_connection(m_bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, watcher_appeared,
                                                 nullptr, this, nullptr);
        return {};
    }

    void set_status_text(std::string_view text) override { update_item(0, "label", std::string(text)); }
    void set_hide_enabled(bool enabled) override { update_enabled(2, enabled); }
    void set_tooltip(std::string_view text) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_spec.tooltip == text) return;
            m_spec.tooltip = std::string(text);
        }
        emit(ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr);
    }

private:
    void emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
        if (m_bus == nullptr) {
            if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
            return;
        }
        g_dbus_connection_emit_signal(m_bus, nullptr, path, interface, signal, parameters, nullptr);
    }

    void update_item(std::size_t index, const char* property, std::string value) {
        {
            std::lock_guard lock(m_mutex);
            if (index >= m_spec.items.size() || m_spec.items[index].label == value) return;
            m_spec.items[index].label = value;
        }
        emit_item_property(index, property, g_variant_new_string(value.c_str()));
    }

    void update_enabled(std::size_t index, bool enabled) {
        {
            std::lock_guard lock(m_mutex);
            if (index >= m_spec.items.size() || m_spec.items[index].enabled == enabled) return;
            m_spec.items[index].enabled = enabled;
        }
        emit_item_property(index, "enabled", g_variant_new_boolean(enabled));
    }

    void emit_item_property(std::size_t index, const char* property, GVariant* value) {
        GVariantBuilder updated;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", property, value);
        g_variant_builder_add(&updated, "(ia{sv})", tray_menu_item_dbus_id(index), &props);
        GVariantBuilder removed;
        g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
        emit(MENU_PATH, MENU_INTERFACE, "ItemsPropertiesUpdated", g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
    }

    // The properties of one entry; the caller holds m_mutex.
    GVariant* item_properties(int id) const {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else {
            const auto& item = m_spec.items[static_cast<std::size_t>(id - 1)];
            g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item.label.c_str()));
            g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(item.enabled));
            g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(true));
        }
        return g_variant_builder_end(&props);
    }

    bool valid_id(int id) const { return id >= 0 && id <= static_cast<int>(m_spec.items.size()); }

    GVariant* layout(int parent) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (parent == 0)
            for (std::size_t i = 0; i < m_spec.items.size(); ++i) {
                const int id = tray_menu_item_dbus_id(i);
                GVariantBuilder empty;
                g_variant_builder_init(&empty, G_VARIANT_TYPE("av"));
                g_variant_builder_add(&children, "v",
                                      g_variant_new("(i@a{sv}av)", id, item_properties(id), &empty));
            }
        return g_variant_new("(i@a{sv}av)", parent, item_properties(parent), &children);
    }

    static void watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        g_dbus_connection_call(bus, WATCHER_NAME, "/StatusNotifierWatcher", WATCHER_NAME, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self->m_service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, nullptr, nullptr);
    }

    static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        std::lock_guard lock(self->m_mutex);
        const std::string_view property = name;
        if (property == "Category") return g_variant_new_string("ApplicationStatus");
        if (property == "Id") return g_variant_new_string(self->m_spec.id.c_str());
        if (property == "Title") return g_variant_new_string(self->m_spec.title.c_str());
        if (property == "Status") return g_variant_new_string("Active");
        if (property == "IconName") return g_variant_new_string(self->m_spec.icon_name.c_str());
        // The name alone draws nothing where no icon theme has it (a build
        // run from its folder): the mark goes along as pixels too.
        if (property == "IconPixmap") return mark_pixmaps_variant();
        if (property == "Menu") return g_variant_new_object_path(MENU_PATH);
        if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (property == "ToolTip") {
            GVariantBuilder pixmaps;
            g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
            return g_variant_new("(sa(iiay)ss)", self->m_spec.icon_name.c_str(), &pixmaps,
                                 self->m_spec.title.c_str(), self->m_spec.tooltip.c_str());
        }
        return nullptr;
    }

    static GVariant* mark_pixmaps_variant() {
        GVariantBuilder pixmaps;
        g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
        for (const TrayPixmap& pixmap : tray_mark_pixmaps()) {
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
            g_variant_builder_add(&pixmaps, "(ii@ay)", pixmap.size, pixmap.size, bytes);
        }
        return g_variant_builder_end(&pixmaps);
    }

    static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        // A click on the icon itself brings the window forward, as "Show" does.
        if (std::string_view(method) == "Activate") self->choose("talix-tray-show");
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer) {
        const std::string_view property = name;
        if (property == "Version") return g_variant_new_uint32(3);
        if (property == "TextDirection") return g_variant_new_string("ltr");
        if (property == "Status") return g_variant_new_string("normal");
        if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }

    void choose(std::string_view id) {
        std::function<void(std::string_view)> handler;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& item : m_spec.items)
                if (item.id == id && !item.enabled) return;
            handler = m_spec.on_menu_event;
        }
        if (handler) handler(id);
    }

    void choose_dbus_id(int id) {
        std::string chosen;
        {
            std::lock_guard lock(m_mutex);
            if (id < 1 || id > static_cast<int>(m_spec.items.size())) return;
            chosen = m_spec.items[static_cast<std::size_t>(id - 1)].id;
        }
        choose(chosen);
    }

    static void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method_name,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<StatusNotifierTray*>(data);
        const std::string_view method = method_name;
        if (method == "GetLayout") {
            gint32 parent = 0;
            gint32 depth = 0;
            g_variant_get(parameters, "(ii^a&s)", &parent, &depth, nullptr);
            std::lock_guard lock(self->m_mutex);
            if (!self->valid_id(parent)) {
                g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                           "No such menu item");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", self->m_revision,
                                                                            self->layout(parent)));
            return;
        }
        if (method == "GetGroupProperties") {
            GVariantIter* ids = nullptr;
            g_variant_get(parameters, "(ai^a&s)", &ids, nullptr);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            gint32 id = 0;
            {
                std::lock_guard lock(self->m_mutex);
                while (g_variant_iter_loop(ids, "i", &id))
                    if (self->valid_id(id)) g_variant_builder_add(&out, "(i@a{sv})", id, self->item_properties(id));
            }
            g_variant_iter_free(ids);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
            return;
        }
        if (method == "GetProperty") {
            gint32 id = 0;
            const gchar* name = nullptr;
            g_variant_get(parameters, "(i&s)", &id, &name);
            std::lock_guard lock(self->m_mutex);
            GVariant* value = nullptr;
            if (self->valid_id(id)) {
                GVariant* props = g_variant_ref_sink(self->item_properties(id));
                value = g_variant_lookup_value(props, name, nullptr);
                g_variant_unref(props);
            }
            if (value == nullptr) {
                g_dbus_method_invocation_return_dbus_error(invocation, "com.canonical.dbusmenu.Error",
                                                           "No such property");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            return;
        }
        if (method == "Event") {
            gint32 id = 0;
            const gchar* kind = nullptr;
            g_variant_get(parameters, "(i&svu)", &id, &kind, nullptr, nullptr);
            const bool clicked = std::string_view(kind) == "clicked";
            // Answer first: the handler may end the application.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (clicked) self->choose_dbus_id(id);
            return;
        }
        if (method == "EventGroup") {
            GVariantIter* events = nullptr;
            g_variant_get(parameters, "(a(isvu))", &events);
            std::vector<int> clicked;
            gint32 id = 0;
            const gchar* kind = nullptr;
            GVariant* value = nullptr;
            guint32 stamp = 0;
            while (g_variant_iter_next(events, "(i&svu)", &id, &kind, &value, &stamp)) {
                if (std::string_view(kind) == "clicked") clicked.push_back(id);
                g_variant_unref(value);
            }
            g_variant_iter_free(events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
            for (const int chosen : clicked) self->choose_dbus_id(chosen);
            return;
        }
        if (method == "AboutToShow") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
            return;
        }
        if (method == "AboutToShowGroup") {
            GVariantBuilder updates;
            g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
            GVariantBuilder missing;
            g_variant_builder_init(&missing, G_VARIANT_TYPE("ai"));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &missing));
            return;
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "Unknown method");
    }

    mutable std::mutex m_mutex;
    TrayIconSpec m_spec;
    guint32 m_revision = 1;
    GDBusNodeInfo* m_node = nullptr;
    GDBusConnection* m_bus = nullptr;
    guint m_item_registration = 0;
    guint m_menu_registration = 0;
    guint m_owner = 0;
    guint m_watch = 0;
    std::string m_service;
};

}  // namespace

Result<std::unique_ptr<TraySurface>> create_status_notifier_tray(TrayIconSpec spec) {
    auto tray = std::make_unique<StatusNotifierTray>(std::move(spec));
    TRY(tray->export_on_session_bus());
    return std::unique_ptr<TraySurface>(std::move(tray));
}

}  // namespace talix::background
