#include "ruvek/mcp/http_session.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/c_handle.h"
#include "base/unicode.h"
#include "net/bounded_read.h"
#include "net/curl_setup.h"
#include "net/kept_connections.h"
#include "ruvek/mcp/jsonrpc.h"
#include "ruvek/mcp/stdio_session.h"

namespace talix::ruvek::mcp {

namespace {

using CurlUrlHandle = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;
using CurlHeaders = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;

constexpr std::string_view SESSION_HEADER = "mcp-session-id";

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

struct ReplyHeaders {
    std::optional<std::string> session_id;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    const std::size_t length = size * count;
    auto* headers = static_cast<ReplyHeaders*>(self);
    std::string_view line(data, length);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    if (unicode::ascii_lower(line.substr(0, colon)) != SESSION_HEADER) return length;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (acceptable_session_id(value)) headers->session_id = std::string(value);
    return length;
}

}  // namespace

bool acceptable_session_id(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

Result<HttpMcpSession> HttpMcpSession::connect(const types::RuvekMcpServer& server) {
    const std::string text(server.url ? unicode::trim_whitespace(*server.url) : std::string_view());
    if (text.empty()) return fail("HTTP MCP server requires a URL");
    net::ensure_curl_initialized();
    CurlUrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return fail("HTTP MCP server URL is invalid");
    const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    const auto user = url_part(url.get(), CURLUPART_USER);
    const auto password = url_part(url.get(), CURLUPART_PASSWORD);
    const auto host = url_part(url.get(), CURLUPART_HOST);
    const bool http = scheme && (*scheme == "http" || *scheme == "https");
    if (!http || (user && !user->empty()) || password || !host || host->empty())
        return fail("HTTP MCP URL must be an explicit http(s) URL without embedded credentials");
    auto normalized = url_part(url.get(), CURLUPART_URL);
    if (!normalized) return fail("HTTP MCP server URL is invalid");
    return HttpMcpSession(std::move(*normalized));
}

Result<json::Value> HttpMcpSession::send(const json::Value& message) {
    auto body = json::write_compact(message);
    if (!body) return fail("Unable to encode MCP request: " + body.error());

    // A kept handle of the server's origin: a session's messages share its
    // connection (and TLS session) instead of each opening its own.
    auto lease = net::KeptConnections::shared().lease(m_url, nullptr, {});
    if (!lease) return fail("Unable to initialize HTTP MCP client: curl_easy_init failed");
    CURL* handle = lease->get();

    curl_slist* list = nullptr;
    auto add = [&](const std::string& line) {
        if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    };
    add("Content-Type: application/json");
    add("Accept: application/json, text/event-stream");
    // libcurl drops a header written with an empty value; "Name;" sends it empty.
    if (m_session_id) add(m_session_id->empty() ? "Mcp-Session-Id;" : fmt::format("Mcp-Session-Id: {}", *m_session_id));
    CurlHeaders headers(list);

    std::string collected;
    bool too_large = false;
    bool refused_status = false;
    // The body goes through the bounded reader one byte past the cap, so a
    // larger body is noticed without keeping it; bodies we do not need (an
    // error status, a 202) are not read at all.
    net::BoundedBody reply(net::ReadLimits{MCP_MESSAGE_CAP + 1, MCP_REPLY_TIMEOUT},
                           [&](std::string_view piece) {
                               long status = 0;
                               curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
                               if (status < 200 || status > 299 || status == 202) {
                                   refused_status = true;
                                   return false;
                               }
                               collected.append(piece);
                               if (collected.size() > MCP_MESSAGE_CAP) {
                                   too_large = true;
                                   return false;
                               }
                               return true;
                           });
    ReplyHeaders reply_headers;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(handle, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reply_headers);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    reply.attach(handle);

    const CURLcode code = curl_easy_perform(handle);
    lease->keep();
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) return fail("HTTP MCP request failed before a response was received");
    if (reply_headers.session_id) m_session_id = reply_headers.session_id;
    if (status < 200 || status > 299) return fail(fmt::format("HTTP MCP server returned status {}", status));
    if (status == 202) return json::Value::object();
    if (code != CURLE_OK && !refused_status) {
        if (too_large || code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && !reply.stopped_by_sink()))
            return fail("HTTP MCP response exceeds the 512 KiB safety cap");
        return fail("Unable to read HTTP MCP response: " + reply.failure(code, error_buffer));
    }
    if (!unicode::is_valid_utf8(collected)) return fail("HTTP MCP response is not valid UTF-8");
    return http_reply_message(collected);
}

Result<json::Value> HttpMcpSession::request(std::string_view method, json::Value params) {
    const std::uint64_t id = m_next_id++;
    auto reply = TRY(send(jsonrpc_request(id, method, std::move(params))));
    if (!reply_id_matches(reply, id)) return fail("HTTP MCP server returned a mismatched JSON-RPC id");
    return jsonrpc_result(reply);
}

}  // namespace talix::ruvek::mcp
