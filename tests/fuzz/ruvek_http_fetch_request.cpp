// Fuzz target: the argument reader of the assistant's HTTP fetch tool
// (ruvek/tool_runtime/http_fetch.h), which turns a model's JSON arguments
// into the request the user consents to. Every accepted request is an
// http(s) address with a host and no credentials (as libcurl reads it
// again), GET or POST with a body only for POST, a content type without
// line breaks or credential header names, and bounds within their ranges.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "fuzz_support.h"
#include "ruvek/tool_runtime/http_fetch.h"

namespace {

using talix::fuzz::check;

std::string part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto arguments = talix::json::parse_strict(text);
    if (!arguments) return 0;
    const auto request = talix::ruvek::tool_runtime::HttpRequest::parse(*arguments);
    if (!request) return 0;

    check(request->method == "GET" || request->method == "POST", "a method other than GET or POST was accepted");
    check(request->method == "POST" || !request->body.has_value(), "a GET request carries a body");
    check(request->timeout.count() >= 100 && request->timeout.count() <= 15000, "the time-out left its range");
    check(request->max_bytes >= 1 && request->max_bytes <= 524288, "the byte bound left its range");
    if (request->content_type) {
        const std::string lower = talix::unicode::ascii_lower(*request->content_type);
        check(lower.find_first_of("\r\n") == std::string::npos, "a content type holds a line break");
        check(lower.find("cookie") == std::string::npos && lower.find("authorization") == std::string::npos,
              "a content type names a credential header");
    }

    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    check(url && curl_url_set(url.get(), CURLUPART_URL, request->url.c_str(), 0) == CURLUE_OK,
          "an accepted address does not parse again");
    const std::string scheme = part(url.get(), CURLUPART_SCHEME);
    check(scheme == "http" || scheme == "https", "an accepted address is not http(s)");
    check(!part(url.get(), CURLUPART_HOST).empty(), "an accepted address has no host");
    check(part(url.get(), CURLUPART_USER).empty() && part(url.get(), CURLUPART_PASSWORD).empty(),
          "an accepted address carries credentials");
    return 0;
}
