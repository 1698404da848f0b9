#include "machines/commands/dashboard_windows.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/unicode.h"
#include "common/ids.h"
#include "machines/ssh.h"
#include "ondova/transport/web_url.h"
#include "storage/sqlite.h"
#include "workspace/commands/workspace_commands.h"
#include "workspace/dashboards.h"
#include "workspace/machines.h"
#include "workspace/snapshots.h"

namespace talix::machines::commands {

namespace {

// Label -> address last loaded into that surface. A leaf lock, held only for
// one lookup, insertion or listing.
std::mutex g_embed_urls_mutex;
std::map<std::string, std::string> g_embed_urls;

std::string label_digest(std::string_view key) { return sha256_hex(key).substr(0, 12); }

bool is_blank_id(const std::optional<std::string>& id) { return !id || unicode::is_blank(*id); }

// The final address of a window or surface, parsed: its normalised text and
// host. `scheme_refusal` is the command's own sentence for other schemes.
struct ShownUrl {
    std::string text;
    std::string host;
};

Result<ShownUrl> parse_shown_url(std::string_view url, std::string_view scheme_refusal) {
    const std::string trimmed(unicode::trim_whitespace(url));
    CURLU* handle = curl_url();
    if (handle == nullptr) return fail("Dashboard URL is invalid: out of memory");
    const CURLUcode set = curl_url_set(handle, CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string scheme;
    if (set == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part != nullptr) scheme = part;
        curl_free(part);
    }
    curl_url_cleanup(handle);
    if (set != CURLUE_OK) return fail(std::string("Dashboard URL is invalid: ") + curl_url_strerror(set));
    scheme = unicode::ascii_lower(scheme);
    if (scheme != "http" && scheme != "https") return fail(std::string(scheme_refusal));
    const std::optional<ondova::transport::WebUrl> web = ondova::transport::parse_web_url(trimmed);
    if (!web) return fail("Dashboard URL is invalid: not a valid http or https URL");
    return ShownUrl{.text = ondova::transport::serialize_web_url(*web), .host = web->host};
}

std::string display_title(const std::optional<std::string>& title, const ShownUrl& url) {
    if (title && !unicode::is_blank(*title)) return std::string(unicode::trim_whitespace(*title));
    if (!url.host.empty()) return url.host;
    return "Dashboard";
}

json::Ordered shown_reply(std::string_view action, const std::string& label, const DashboardTarget& target,
                          const std::string& title, const std::string& url) {
    json::Ordered reply = json::Ordered::object();
    reply["action"] = action;
    reply["label"] = label;
    reply["ok"] = true;
    reply["routeMode"] = target.route_mode ? json::Ordered(*target.route_mode) : json::Ordered(nullptr);
    reply["title"] = title;
    reply["url"] = url;
    return reply;
}

// Saves the new tunnel's route on the dashboard with its receipt and writes
// the snapshots, one step after another as the route commands do.
Result<void> save_window_route(storage::Connection& db, const std::filesystem::path& root,
                               const workspace::DashboardProfile& dashboard, const std::string& original_url,
                               const DashboardRoute& route) {
    workspace::DashboardProfile updated = dashboard;
    updated.url = route.routed_url;
    updated.route_mode = route.route_mode;
    updated.source =
        append_route_source(dashboard.source, original_url, route.routed_url, route.remote_target, route.source_line);
    updated.status = route.route_status;
    updated.updated_at = now_rfc3339();
    TRY(workspace::upsert_dashboard(db, updated));
    TRY(insert_receipt(db, Receipt{.id = next_id("receipt"),
                                   .timestamp = now_rfc3339(),
                                   .action = "Open Dashboard Window",
                                   .target = dashboard.name,
                                   .result = route.route_status,
                                   .proof = route.proof_lines}));
    const workspace::AppState state = TRY(workspace::load_state(db, root));
    TRY(workspace::write_snapshot_files(root, state));
    return {};
}

}  // namespace

Result<DashboardTarget> dashboard_window_target_url(std::string_view url,
                                                    const std::optional<std::string>& dashboard_id) {
    if (is_blank_id(dashboard_id)) return DashboardTarget{.url = std::string(url)};
    const std::string id(unicode::trim_whitespace(*dashboard_id));

    std::filesystem::path root;
    storage::Connection db = TRY(workspace::commands::prepare_workspace(root));
    const workspace::AppState state = TRY(workspace::load_state(db, root));
    const std::vector<workspace::DashboardProfile> dashboards = TRY(workspace::load_dashboards(db));
    const auto found = std::ranges::find(dashboards, id, &workspace::DashboardProfile::id);
    if (found == dashboards.end()) return fail("Unknown dashboard id: " + id);
    const workspace::DashboardProfile& dashboard = *found;

    const auto kept = [&](std::string shown) {
        return DashboardTarget{.url = std::move(shown), .route_mode = dashboard.route_mode, .route = std::nullopt};
    };
    if (url_reachable(dashboard.url)) return kept(dashboard.url);
    if (url != dashboard.url && url_reachable(url)) return kept(std::string(url));
    const std::string original_url = route_original_url(dashboard.source).value_or(dashboard.url);
    if (original_url != dashboard.url && url_reachable(original_url)) return kept(original_url);

    const auto machine = dashboard.host_id
                             ? std::ranges::find(state.machines, *dashboard.host_id, &workspace::Machine::id)
                             : state.machines.end();
    if (machine == state.machines.end()) {
        return fail("Dashboard is unreachable and is not linked to a paired machine for route repair.");
    }
    if (!machine->ssh_host || unicode::is_blank(*machine->ssh_host)) {
        return fail("Dashboard is unreachable and its machine does not have an SSH target.");
    }
    const std::string target = TRY(validate_ssh_target(*machine->ssh_host));
    DashboardRoute route = TRY(build_dashboard_tunnel(dashboard, target, original_url));
    TRY(save_window_route(db, root, dashboard, original_url, route));
    DashboardTarget repaired{.url = route.routed_url, .route_mode = route.route_mode, .route = std::nullopt};
    repaired.route = std::move(route);
    return repaired;
}

std::string dashboard_embed_label(const std::optional<std::string>& dashboard_id, std::string_view url,
                                  std::string_view title) {
    std::string_view key = title;
    if (!is_blank_id(dashboard_id)) key = unicode::trim_whitespace(*dashboard_id);
    else if (!unicode::is_blank(url)) key = url;
    return "dashboard-embed-" + label_digest(key);
}

std::string dashboard_window_label(const std::optional<std::string>& dashboard_id, std::string_view title,
                                   std::string_view url) {
    const std::string key =
        is_blank_id(dashboard_id) ? fmt::format("{}:{}", title, url) : "dashboard:" + *dashboard_id;
    return "dashboard-" + label_digest(key);
}

std::vector<std::string> dashboard_embed_labels() {
    std::lock_guard lock(g_embed_urls_mutex);
    std::vector<std::string> labels;
    labels.reserve(g_embed_urls.size());
    for (const auto& [label, url] : g_embed_urls) labels.push_back(label);
    return labels;
}

void set_dashboard_embed_url(std::string_view label, std::string_view url) {
    std::lock_guard lock(g_embed_urls_mutex);
    g_embed_urls.insert_or_assign(std::string(label), std::string(url));
}

bool dashboard_embed_url_matches(std::string_view label, std::string_view url) {
    std::lock_guard lock(g_embed_urls_mutex);
    const auto found = g_embed_urls.find(std::string(label));
    return found != g_embed_urls.end() && found->second == url;
}

Result<void> hide_dashboard_webviews_except(dispatcher::AppHandle& app, const std::optional<std::string>& keep) {
    for (const std::string& label : dashboard_embed_labels()) {
        if (keep && label == *keep) continue;
        const std::shared_ptr<dispatcher::ChildViewHandle> view = app.child_view(label);
        if (!view) continue;
        if (Result<void> hidden = view->hide(); !hidden) {
            return fail(fmt::format("Unable to hide dashboard surface {}: {}", label, hidden.error()));
        }
    }
    return {};
}

const dispatcher::RecordTable& record_table(const DashboardWebviewBounds*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&DashboardWebviewBounds::x>("x", Presence::required),
        field<&DashboardWebviewBounds::y>("y", Presence::required),
        field<&DashboardWebviewBounds::width>("width", Presence::required),
        field<&DashboardWebviewBounds::height>("height", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"DashboardWebviewBounds", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, DashboardWebviewBounds& out) {
    out = dispatcher::read_or_throw<DashboardWebviewBounds>(value);
}

Result<json::Ordered> open_dashboard_window(dispatcher::AppHandle& app, const std::string& url,
                                            const std::optional<std::string>& dashboard_id,
                                            const std::optional<std::string>& title) {
    const DashboardTarget target =
        TRY(dashboard_window_target_url(unicode::trim_whitespace(url), dashboard_id));
    const ShownUrl shown = TRY(parse_shown_url(target.url, "Dashboard windows only support HTTP and HTTPS URLs."));
    const std::string name = display_title(title, shown);
    const std::string label = dashboard_window_label(dashboard_id, name, shown.text);

    if (const std::shared_ptr<dispatcher::WindowHandle> window = app.window(label)) {
        if (Result<void> navigated = app.navigate_page_window(label, shown.text); !navigated) {
            return fail("Unable to refresh dashboard window: " + navigated.error());
        }
        if (Result<void> focused = window->set_focus(); !focused) {
            return fail("Unable to focus dashboard window: " + focused.error());
        }
        return shown_reply("focused", label, target, name, shown.text);
    }
    const dispatcher::PageWindowRequest request{.label = label,
                                                .url = shown.text,
                                                .title = "TALIX Dashboard - " + name,
                                                .width = 1240,
                                                .height = 820,
                                                .min_width = 900,
                                                .min_height = 620};
    if (Result<void> opened = app.open_page_window(request); !opened) {
        return fail("Unable to open dashboard window: " + opened.error());
    }
    return shown_reply("opened", label, target, name, shown.text);
}

Result<json::Ordered> mount_dashboard_webview(dispatcher::AppHandle& app, const std::string& url,
                                              const std::optional<std::string>& dashboard_id,
                                              const std::optional<std::string>& title,
                                              const DashboardWebviewBounds& bounds) {
    const DashboardTarget target =
        TRY(dashboard_window_target_url(unicode::trim_whitespace(url), dashboard_id));
    const ShownUrl shown = TRY(parse_shown_url(target.url, "Dashboard surfaces only support HTTP and HTTPS URLs."));
    const std::string name = display_title(title, shown);
    const std::string label = dashboard_embed_label(dashboard_id, shown.text, name);
    if (!app.window("main")) return fail("TALIX main window is not available.");
    TRY(hide_dashboard_webviews_except(app, label));

    const dispatcher::ViewBounds placed{.x = std::max(bounds.x, 0.0),
                                        .y = std::max(bounds.y, 0.0),
                                        .width = std::max(bounds.width, 1.0),
                                        .height = std::max(bounds.height, 1.0)};
    if (const std::shared_ptr<dispatcher::ChildViewHandle> view = app.child_view(label)) {
        if (Result<void> moved = view->set_bounds(placed); !moved) {
            return fail("Unable to position dashboard surface: " + moved.error());
        }
        // Reloaded only when it should show another address than it has.
        if (!dashboard_embed_url_matches(label, shown.text)) {
            if (Result<void> navigated = view->navigate(shown.text); !navigated) {
                return fail("Unable to navigate dashboard surface: " + navigated.error());
            }
            set_dashboard_embed_url(label, shown.text);
        }
        if (Result<void> showed = view->show(); !showed) {
            return fail("Unable to show dashboard surface: " + showed.error());
        }
        return shown_reply("mounted", label, target, name, shown.text);
    }
    if (Result<void> added = app.add_child_view("main", label, shown.text, placed); !added) {
        return fail("Unable to mount dashboard surface: " + added.error());
    }
    set_dashboard_embed_url(label, shown.text);
    return shown_reply("created", label, target, name, shown.text);
}

Result<json::Ordered> hide_dashboard_webview(dispatcher::AppHandle& app) {
    const std::vector<std::string> labels = dashboard_embed_labels();
    TRY(hide_dashboard_webviews_except(app, std::nullopt));
    json::Ordered reply = json::Ordered::object();
    reply["action"] = "hidden";
    reply["labels"] = labels;
    reply["ok"] = true;
    return reply;
}

}  // namespace talix::machines::commands
