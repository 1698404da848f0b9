#include "e2e/webdriver_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/c_handle.h"

namespace talix::e2e {
namespace {

using json = nlohmann::json;
using CurlHandle = CHandle<CURL, curl_easy_cleanup>;
using CurlList = CHandle<curl_slist, curl_slist_free_all>;

// A request waits at most this long: creating a session starts the browser,
// and scripts are bounded by the session's own script timeout, which the
// callers keep below this.
constexpr long REQUEST_TIMEOUT_SECONDS = 180;
constexpr long CONNECT_TIMEOUT_SECONDS = 10;
// The driver's answers are small; a runaway one is cut here.
constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* out = static_cast<std::string*>(user);
    const size_t bytes = size * count;
    if (out->size() + bytes > MAX_REPLY_BYTES) return 0;
    out->append(data, bytes);
    return bytes;
}

}  // namespace

WebDriverClient::WebDriverClient(std::string base_url) : m_base_url(std::move(base_url)) {}

WebDriverClient::~WebDriverClient() {
    if (has_session()) (void)delete_session();
}

struct WebDriverClient::Reply {
    long status = 0;
    json value;
    std::string error;
    std::string message;
};

Result<WebDriverClient::Reply> WebDriverClient::exchange(std::string_view method, const std::string& path,
                                                         const json* body) {
    const std::string what = fmt::format("WebDriver {} {}", method, path);
    CurlHandle curl(curl_easy_init());
    if (!curl) return fail(what + " failed: curl could not start a request.");
    const std::string url = m_base_url + path;
    std::string payload;
    std::string reply;
    CurlList headers(curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"));
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, REQUEST_TIMEOUT_SECONDS);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    if (body != nullptr) {
        payload = body->dump();
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) return fail(fmt::format("{} failed: {}", what, curl_easy_strerror(code)));
    Reply out;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &out.status);

    json parsed = json::parse(reply, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value"))
        return fail(fmt::format("{} answered HTTP {} without a WebDriver body: {}", what, out.status,
                                reply.substr(0, 400)));
    out.value = std::move(parsed["value"]);
    if (out.status != 200) {
        out.error = "unknown error";
        if (out.value.is_object()) {
            if (auto it = out.value.find("error"); it != out.value.end() && it->is_string()) out.error = *it;
            if (auto it = out.value.find("message"); it != out.value.end() && it->is_string()) out.message = *it;
        }
    }
    return out;
}

Result<json> WebDriverClient::request(std::string_view method, const std::string& path, const json* body) {
    Reply reply = TRY(exchange(method, path, body));
    if (reply.status != 200)
        return fail(fmt::format("WebDriver {} {} answered HTTP {}: {}{}{}", method, path, reply.status, reply.error,
                                reply.message.empty() ? "" : ": ", reply.message));
    return std::move(reply.value);
}

Result<std::string> WebDriverClient::session_path(std::string_view suffix) const {
    if (!has_session()) return fail("No WebDriver session is open.");
    return fmt::format("/session/{}{}", m_session, suffix);
}

Result<json> WebDriverClient::status() { return request("GET", "/status", nullptr); }

Result<std::string> WebDriverClient::new_session(const json& capabilities) {
    if (has_session()) return fail("A WebDriver session is already open.");
    const json body = {{"capabilities", {{"alwaysMatch", capabilities}}}};
    json value = TRY(request("POST", "/session", &body));
    auto id = value.find("sessionId");
    if (id == value.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
        return fail("WebDriver POST /session answered without a session id.");
    m_session = id->get<std::string>();
    return m_session;
}

Result<void> WebDriverClient::delete_session() {
    const std::string path = TRY(session_path(""));
    m_session.clear();
    TRY(request("DELETE", path, nullptr));
    return {};
}

Result<void> WebDriverClient::set_script_timeout(std::chrono::milliseconds timeout) {
    const json body = {{"script", timeout.count()}};
    TRY(request("POST", TRY(session_path("/timeouts")), &body));
    return {};
}

Result<void> WebDriverClient::navigate(std::string_view url) {
    const json body = {{"url", std::string(url)}};
    TRY(request("POST", TRY(session_path("/url")), &body));
    return {};
}

Result<std::string> WebDriverClient::current_url() {
    json value = TRY(request("GET", TRY(session_path("/url")), nullptr));
    if (!value.is_string()) return fail("WebDriver GET url answered a value that is not a string.");
    return value.get<std::string>();
}

Result<std::string> WebDriverClient::title() {
    json value = TRY(request("GET", TRY(session_path("/title")), nullptr));
    if (!value.is_string()) return fail("WebDriver GET title answered a value that is not a string.");
    return value.get<std::string>();
}

Result<std::vector<std::string>> WebDriverClient::window_handles() {
    json value = TRY(request("GET", TRY(session_path("/window/handles")), nullptr));
    std::vector<std::string> handles;
    if (!value.is_array()) return fail("WebDriver GET window handles answered a value that is not a list.");
    for (const json& handle : value) {
        if (!handle.is_string()) return fail("WebDriver GET window handles answered a handle that is not a string.");
        handles.push_back(handle.get<std::string>());
    }
    return handles;
}

Result<std::string> WebDriverClient::window_handle() {
    json value = TRY(request("GET", TRY(session_path("/window")), nullptr));
    if (!value.is_string()) return fail("WebDriver GET window answered a value that is not a string.");
    return value.get<std::string>();
}

Result<void> WebDriverClient::switch_to_window(const std::string& handle) {
    const json body = {{"handle", handle}};
    TRY(request("POST", TRY(session_path("/window")), &body));
    return {};
}

Result<json> WebDriverClient::execute_async(std::string_view script, const json& args) {
    const json body = {{"script", std::string(script)}, {"args", args}};
    return request("POST", TRY(session_path("/execute/async")), &body);
}

Result<json> WebDriverClient::execute(std::string_view script, const json& args) {
    const json body = {{"script", std::string(script)}, {"args", args}};
    return request("POST", TRY(session_path("/execute/sync")), &body);
}

Result<std::optional<std::string>> WebDriverClient::find_element(std::string_view css_selector) {
    const std::string path = TRY(session_path("/element"));
    const json body = {{"using", "css selector"}, {"value", std::string(css_selector)}};
    Reply reply = TRY(exchange("POST", path, &body));
    if (reply.status != 200) {
        if (reply.error == "no such element") return std::nullopt;
        // The driver can meet the node it matched being replaced by a
        // re-render before it hands out a reference: nothing is there yet,
        // as far as a caller that polls is concerned.
        if (reply.error == "stale element reference") return std::nullopt;
        return fail(fmt::format("WebDriver POST {} answered HTTP {}: {}: {}", path, reply.status, reply.error,
                                reply.message));
    }
    // The reference travels under this fixed key in every W3C driver.
    const auto reference = reply.value.is_object() ? reply.value.find(ELEMENT_KEY) : reply.value.end();
    if (!reply.value.is_object() || reference == reply.value.end() || !reference->is_string())
        return fail(fmt::format("WebDriver POST {} answered without an element reference: {}", path,
                                reply.value.dump()));
    return reference->get<std::string>();
}

Result<void> WebDriverClient::send_keys(const std::string& element, std::string_view text) {
    const json body = {{"text", std::string(text)}};
    TRY(request("POST", TRY(session_path("/element/" + element + "/value")), &body));
    return {};
}

Result<void> WebDriverClient::click(const std::string& element) {
    const json body = json::object();
    TRY(request("POST", TRY(session_path("/element/" + element + "/click")), &body));
    return {};
}

Result<std::string> WebDriverClient::element_text(const std::string& element) {
    json value = TRY(request("GET", TRY(session_path("/element/" + element + "/text")), nullptr));
    if (!value.is_string()) return fail("WebDriver GET element text answered a value that is not a string.");
    return value.get<std::string>();
}

Result<std::string> WebDriverClient::screenshot() {
    json value = TRY(request("GET", TRY(session_path("/screenshot")), nullptr));
    if (!value.is_string()) return fail("WebDriver GET screenshot answered a value that is not a string.");
    return value.get<std::string>();
}

Result<std::pair<int, int>> WebDriverClient::set_window_size(int width, int height) {
    const json body = {{"width", width}, {"height", height}};
    json value = TRY(request("POST", TRY(session_path("/window/rect")), &body));
    if (!value.is_object() || !value.contains("width") || !value.contains("height") || !value["width"].is_number() ||
        !value["height"].is_number())
        return fail("WebDriver POST window/rect answered a value that is not a window rectangle.");
    return std::pair<int, int>{value["width"].get<int>(), value["height"].get<int>()};
}

}  // namespace talix::e2e
