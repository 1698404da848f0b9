// WebDriverClient: a small W3C WebDriver client over libcurl, enough to drive
// one session of WebKitWebDriver: create and delete the session, navigate,
// read the URL and title, run scripts, and find, type into, click and read
// page elements. Requests are blocking and bounded. One owner thread per
// client.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "base/result.h"

namespace talix::e2e {

class WebDriverClient {
public:
    // `base_url` is the driver's root, e.g. "http://127.0.0.1:4444".
    explicit WebDriverClient(std::string base_url);
    // Deletes the session still open, ignoring the answer.
    ~WebDriverClient();
    WebDriverClient(const WebDriverClient&) = delete;
    WebDriverClient& operator=(const WebDriverClient&) = delete;

    const std::string& base_url() const { return m_base_url; }

    // GET /status: the driver's "value" object.
    [[nodiscard]] Result<nlohmann::json> status();

    // POST /session with {"capabilities":{"alwaysMatch": capabilities}}; keeps
    // the session id for the calls below. Refused while a session is open.
    [[nodiscard]] Result<std::string> new_session(const nlohmann::json& capabilities);
    bool has_session() const { return !m_session.empty(); }
    const std::string& session_id() const { return m_session; }

    // DELETE /session/{id}. The session is forgotten whatever the driver
    // answers (it closes the browser even when it reports an error).
    [[nodiscard]] Result<void> delete_session();

    // POST /session/{id}/timeouts {"script": ms}.
    [[nodiscard]] Result<void> set_script_timeout(std::chrono::milliseconds timeout);

    // POST /session/{id}/url: navigates and waits for the load as the driver
    // does.
    [[nodiscard]] Result<void> navigate(std::string_view url);
    // GET /session/{id}/url and /title.
    [[nodiscard]] Result<std::string> current_url();
    [[nodiscard]] Result<std::string> title();
    // GET /session/{id}/window/handles: the session's top-level browsing
    // contexts.
    [[nodiscard]] Result<std::vector<std::string>> window_handles();
    // GET /session/{id}/window: the current browsing context's handle;
    // POST /session/{id}/window: makes `handle` the current one.
    [[nodiscard]] Result<std::string> window_handle();
    [[nodiscard]] Result<void> switch_to_window(const std::string& handle);

    // POST /session/{id}/execute/async: the script's body gets `args` followed
    // by the completion callback; returns the value given to the callback.
    [[nodiscard]] Result<nlohmann::json> execute_async(std::string_view script, const nlohmann::json& args);
    // POST /session/{id}/execute/sync: the value the script's body returns.
    [[nodiscard]] Result<nlohmann::json> execute(std::string_view script, const nlohmann::json& args);

    // POST /session/{id}/element by CSS selector: the element's reference, or
    // nullopt when the page holds no such element (right now; nothing waits),
    // or the node matched was replaced while the driver read it.
    [[nodiscard]] Result<std::optional<std::string>> find_element(std::string_view css_selector);
    // POST /session/{id}/element/{element}/value: types `text` as key strokes
    // into the element, after what it already holds. Characters of the
    // WebDriver key table (U+E000..U+F8FF) press their keys, e.g. U+E003
    // Backspace.
    [[nodiscard]] Result<void> send_keys(const std::string& element, std::string_view text);
    // POST /session/{id}/element/{element}/click.
    [[nodiscard]] Result<void> click(const std::string& element);
    // GET /session/{id}/element/{element}/text: the rendered text.
    [[nodiscard]] Result<std::string> element_text(const std::string& element);
    // GET /session/{id}/screenshot: the window's picture as base64 PNG text.
    [[nodiscard]] Result<std::string> screenshot();
    // POST /session/{id}/window/rect: resizes the window (the window manager
    // may keep it at its minimum size); answers the size it got.
    [[nodiscard]] Result<std::pair<int, int>> set_window_size(int width, int height);

private:
    // What the driver answered: the HTTP status, the "value" member, and for
    // a refusal its error code ("no such element") and message.
    struct Reply;
    // One request; fails only when no WebDriver answer came back.
    [[nodiscard]] Result<Reply> exchange(std::string_view method, const std::string& path,
                                         const nlohmann::json* body);
    // One request; returns the reply's "value" member, or an error sentence
    // naming the request and carrying the driver's error code and message.
    [[nodiscard]] Result<nlohmann::json> request(std::string_view method, const std::string& path,
                                                 const nlohmann::json* body);
    [[nodiscard]] Result<std::string> session_path(std::string_view suffix) const;

    std::string m_base_url;
    std::string m_session;
};

}  // namespace talix::e2e
