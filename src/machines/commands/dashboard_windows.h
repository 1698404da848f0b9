// Dashboard windows and surfaces: the address a dashboard is shown at (its
// saved address, or a new session tunnel when nothing answers), the labels
// of dashboard windows and of surfaces laid over the main window, the
// process-wide register of the address each surface last loaded, and the
// three interface commands. The window and surface commands run on the
// asynchronous runtime (routes may wait on ssh and the network); their window
// work reaches the main thread through the application handle. The register
// is guarded by one leaf lock; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/app_handle.h"
#include "dispatcher/record_codec.h"
#include "machines/commands/dashboard_routes.h"

namespace talix::machines::commands {

struct DashboardTarget {
    std::string url;
    // The saved dashboard's route mode (the new route's after a repair);
    // none without a dashboard id.
    std::optional<std::string> route_mode;
    // Present only when this call opened a new session tunnel.
    std::optional<DashboardRoute> route;
};

// The address to show for `url` (trimmed by the caller): `url` itself without
// a dashboard id; else the saved address, the asked one or the recorded
// original, the first that answers; else a new session tunnel to the
// dashboard's machine, saved on the dashboard with a receipt.
[[nodiscard]] Result<DashboardTarget> dashboard_window_target_url(std::string_view url,
                                                                  const std::optional<std::string>& dashboard_id);

// "dashboard-embed-" and 12 hex characters of the SHA-256 of the trimmed id
// when not blank, else of `url` when not blank, else of `title`.
[[nodiscard]] std::string dashboard_embed_label(const std::optional<std::string>& dashboard_id, std::string_view url,
                                                std::string_view title);
// "dashboard-" and 12 hex characters of the SHA-256 of "dashboard:<id>" (the
// id untrimmed) when the id is not blank, else of "<title>:<url>".
[[nodiscard]] std::string dashboard_window_label(const std::optional<std::string>& dashboard_id,
                                                 std::string_view title, std::string_view url);

// The register of surfaces: labels ascending; entries replaced, never removed.
[[nodiscard]] std::vector<std::string> dashboard_embed_labels();
void set_dashboard_embed_url(std::string_view label, std::string_view url);
[[nodiscard]] bool dashboard_embed_url_matches(std::string_view label, std::string_view url);

// Hides every registered surface but `keep`; the first failure ends it.
[[nodiscard]] Result<void> hide_dashboard_webviews_except(dispatcher::AppHandle& app,
                                                          const std::optional<std::string>& keep);

// A surface's rectangle in the main window's logical pixels: an object with
// the four keys (others ignored) or the four numbers in this order.
struct DashboardWebviewBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};
const dispatcher::RecordTable& record_table(const DashboardWebviewBounds*);
void from_json(const json::Value& value, DashboardWebviewBounds& out);

// The commands' answers: {action, label, ok, routeMode, title, url} and
// {action, labels, ok}, keys in that order.
[[nodiscard]] Result<json::Ordered> open_dashboard_window(dispatcher::AppHandle& app, const std::string& url,
                                                          const std::optional<std::string>& dashboard_id,
                                                          const std::optional<std::string>& title);
[[nodiscard]] Result<json::Ordered> mount_dashboard_webview(dispatcher::AppHandle& app, const std::string& url,
                                                            const std::optional<std::string>& dashboard_id,
                                                            const std::optional<std::string>& title,
                                                            const DashboardWebviewBounds& bounds);
[[nodiscard]] Result<json::Ordered> hide_dashboard_webview(dispatcher::AppHandle& app);

}  // namespace talix::machines::commands
