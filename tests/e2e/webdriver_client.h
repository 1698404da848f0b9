// WebDriverClient: a small W3C WebDriver client over libcurl, enough to drive
// one session of WebKitWebDriver: create and delete the session, navigate,
// read the URL and title, and run asynchronous scripts. Requests are blocking
// and bounded. One owner thread per client.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string>
#include <string_view>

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

    // POST /session/{id}/execute/async: the script's body gets `args` followed
    // by the completion callback; returns the value given to the callback.
    [[nodiscard]] Result<nlohmann::json> execute_async(std::string_view script, const nlohmann::json& args);
    // POST /session/{id}/execute/sync: the value the script's body returns.
    [[nodiscard]] Result<nlohmann::json> execute(std::string_view script, const nlohmann::json& args);

private:
    // One request; returns the reply's "value" member, or an error sentence
    // naming the request and carrying the driver's error code and message.
    [[nodiscard]] Result<nlohmann::json> request(std::string_view method, const std::string& path,
                                                 const nlohmann::json* body);
    [[nodiscard]] Result<std::string> session_path(std::string_view suffix) const;

    std::string m_base_url;
    std::string m_session;
};

}  // namespace talix::e2e
