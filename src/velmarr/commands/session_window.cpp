#include "velmarr/commands/session_window.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "dispatcher/app_handle.h"
#include "velmarr/state/commands/sessions.h"

namespace talix::velmarr::commands {
namespace {

bool kept_as_is(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

std::string form_urlencoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char raw : text) {
        const auto c = static_cast<unsigned char>(raw);
        if (kept_as_is(c))
            out.push_back(raw);
        else if (c == ' ')
            out.push_back('+');
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

json::Ordered answer(std::string_view action, const std::string& label, const std::string& session_id) {
    json::Ordered out = json::Ordered::object();
    out["action"] = action;
    out["label"] = label;
    out["ok"] = true;
    out["sessionId"] = session_id;
    return out;
}

}  // namespace

std::string session_window_page(std::string_view session_id) {
    return "index.html?talix-window=coding&session=" + form_urlencoded(session_id);
}

void retitle_session_window(dispatcher::AppHandle& app, std::string_view session_id, std::string_view title) {
    if (auto window = app.window(velmarr_session_window_label(session_id)))
        (void)window->set_title(velmarr_session_window_title(title));
}

Result<json::Ordered> open_session_window(dispatcher::AppHandle& app, VelmarrStateAccess& access,
                                          std::string_view session_id) {
    const std::string id(unicode::trim_whitespace(session_id));
    if (id.empty()) return fail("Choose a V.E.L.M.A.R.R. thread before opening a new window.");
    // The read releases the lease and the state lock before it returns, so
    // no lock is held while the main thread works on the window.
    const CodingSession session = TRY(session_for_active_account(access, id));
    const std::string label = velmarr_session_window_label(id);
    if (auto window = app.window(label)) {
        if (auto shown = window->show(); !shown)
            return fail("Unable to show the V.E.L.M.A.R.R. thread window: " + shown.error());
        if (auto restored = window->unminimize(); !restored)
            return fail("Unable to restore the V.E.L.M.A.R.R. thread window: " + restored.error());
        if (auto focused = window->set_focus(); !focused)
            return fail("Unable to focus the V.E.L.M.A.R.R. thread window: " + focused.error());
        return answer("focused", label, id);
    }
    const dispatcher::WindowRequest request{.label = label,
                                            .page = session_window_page(id),
                                            .title = velmarr_session_window_title(session.title),
                                            .width = SESSION_WINDOW_WIDTH,
                                            .height = SESSION_WINDOW_HEIGHT,
                                            .min_width = SESSION_WINDOW_MIN_WIDTH,
                                            .min_height = SESSION_WINDOW_MIN_HEIGHT};
    if (auto opened = app.open_window(request); !opened)
        return fail("Unable to open the V.E.L.M.A.R.R. thread window: " + opened.error());
    return answer("opened", label, id);
}

}  // namespace talix::velmarr::commands
