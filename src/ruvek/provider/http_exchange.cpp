#include "ruvek/provider/http_exchange.h"

#include <curl/curl.h>

#include <memory>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/c_handle.h"
#include "base/secret.h"
#include "net/bounded_read.h"
#include "net/kept_connections.h"
#include "ruvek/provider/compatible_server.h"
#include "ruvek/provider/redact.h"
#include "net/curl_setup.h"

namespace talix::ruvek::provider {

namespace {

using CurlHeaders = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;
using CurlUrl = std::unique_ptr<CURLU, Deleter<curl_url_cleanup>>;

// How long the transfer waits for the peer between two looks at the
// caller's check: a Stop lands within this (plus the check's own time)
// whatever the peer does, a byte a second or nothing at all.
constexpr std::chrono::milliseconds TRANSFER_WAKE_INTERVAL{20};

// Why a transfer run by run_transfer ended before libcurl finished it.
struct TransferEnd {
    std::optional<std::string> stopped;  // the check's sentence
    bool silent = false;                 // the peer sent nothing for the bound
    bool failed_to_start = false;        // the multi handle could not take the transfer
};

// Runs the transfer of `easy` through `multi`, waking at least every
// TRANSFER_WAKE_INTERVAL to ask `check` (at most that often) and to measure
// the silence since the last body byte `received()` counted. libcurl's own
// loop (curl_easy_perform) would call back only about once a second while
// the peer is silent.
CURLcode run_transfer(CURLM* multi, CURL* easy, const TransferCheck& check, std::chrono::milliseconds silence,
                      const std::function<std::size_t()>& received, TransferEnd& end) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        end.failed_to_start = true;
        return CURLE_FAILED_INIT;
    }
    struct Removal {
        CURLM* multi;
        CURL* easy;
        ~Removal() { curl_multi_remove_handle(multi, easy); }
    } removal{multi, easy};
    auto last_byte = std::chrono::steady_clock::now();
    auto last_asked = last_byte;
    std::size_t seen = 0;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_RECV_ERROR;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
        const auto now = std::chrono::steady_clock::now();
        if (const std::size_t count = received(); count != seen) {
            seen = count;
            last_byte = now;
        } else if (silence.count() > 0 && now - last_byte >= silence) {
            end.silent = true;
            return CURLE_OPERATION_TIMEDOUT;
        }
        if (check && now - last_asked >= TRANSFER_CHECK_INTERVAL) {
            last_asked = now;
            if (auto verdict = check(); !verdict) {
                end.stopped = std::move(verdict.error());
                return CURLE_ABORTED_BY_CALLBACK;
            }
        }
        if (running == 0) return CURLE_OK;
        if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(TRANSFER_WAKE_INTERVAL.count()), nullptr) != CURLM_OK)
            return CURLE_RECV_ERROR;
    }
}

std::string seconds_text(std::chrono::milliseconds span) {
    return fmt::format("{:g}", std::chrono::duration<double>(span).count());
}

}  // namespace

HttpCall::~HttpCall() {
    for (auto& line : headers) secure_wipe(line);
    secure_wipe(body);
}

bool acceptable_provider_url(std::string_view url, bool private_http) {
    net::ensure_curl_initialized();
    CurlUrl handle(curl_url());
    if (!handle) return false;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    bool ok = false;
    if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string_view s(scheme);
        ok = s == "https" ||
             (s == "http" && (private_http ? is_private_network_host(host) : net::is_loopback_host(host)));
    }
    curl_free(scheme);
    curl_free(host);
    return ok;
}

std::string url_escape(std::string_view text) {
    net::ensure_curl_initialized();
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

Result<HttpReply> http_exchange(HttpCall& call, const HttpLimits& limits, const std::string& who,
                                const StreamSink& sink, const TransferCheck& check) {
    if (!acceptable_provider_url(call.url, limits.private_http)) return fail(who + " request failed: the endpoint URL is not allowed");
    // A kept handle of this origin, trust and credential: its open
    // connection and TLS session serve this request too.
    auto lease = net::KeptConnections::shared().lease(call.url, limits.extra_trust, call.headers);
    if (!lease) return fail(who + " request failed: the HTTP client could not be initialised");
    CURL* handle = lease->get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    // Credentials go only to the configured endpoint.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(
                                                            limits.timeout.count(), 30'000)));

    CurlHeaders headers;
    bool headers_ok = true;
    auto add = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) {
            headers_ok = false;
            return;
        }
        (void)headers.release();
        headers.reset(grown);
    };
    if (call.post) add("Content-Type: " + call.content_type);
    for (const auto& line : call.headers) add(line);
    if (!headers_ok) return fail(who + " request failed: the request headers could not be built");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    if (call.post) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    HttpReply reply;
    bool decided = false;
    bool to_sink = false;
    auto on_piece = [&](std::string_view piece) {
        if (!decided) {
            decided = true;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
            char* type = nullptr;
            curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type);
            if (type != nullptr) reply.content_type = type;
            to_sink = sink && reply.status >= 200 && reply.status < 300 &&
                      reply.content_type.find("text/event-stream") != std::string::npos;
            reply.streamed = to_sink;
        }
        if (to_sink) return sink(piece);
        reply.body.append(piece);
        return true;
    };
    // The whole transfer's own bound, if any; the silence is measured here.
    net::BoundedBody bounded({.max_body_bytes = limits.max_body_bytes, .total_time = limits.total}, on_piece);
    bounded.attach(handle);

    CURLM* multi = lease->multi();
    if (multi == nullptr) return fail(who + " request failed: the HTTP client could not be initialised");
    TransferEnd end;
    const CURLcode code =
        run_transfer(multi, handle, check, limits.timeout, [&] { return bounded.received(); }, end);
    // libcurl keeps the connection only when the reply ended cleanly; a cut
    // or failed transfer leaves it closed, and the handle stays good.
    lease->keep();
    if (code != CURLE_OK) {
        if (end.stopped) return fail(std::move(*end.stopped));
        if (end.failed_to_start) return fail(who + " request failed: the HTTP client could not be initialised");
        if (bounded.stopped_by_sink()) {
            // The sink keeps its reason; the caller reports it.
            return reply;
        }
        if (end.silent) {
            // Nothing at all is another fault than an answer that stalls.
            if (bounded.received() == 0)
                return fail(fmt::format("{} did not answer within {} seconds.", who, seconds_text(limits.timeout)));
            return fail(fmt::format("{} stopped sending for {} s.", who, seconds_text(limits.timeout)));
        }
        if (code == CURLE_OPERATION_TIMEDOUT)
            return fail(fmt::format("{} did not finish within {} seconds.", who, seconds_text(limits.total)));
        if (code == CURLE_FILESIZE_EXCEEDED || code == CURLE_WRITE_ERROR)
            return fail(who + " reply was cut: " + bounded.failure(code, error_buffer) + ".");
        return fail(who + " request failed: " + redact_sensitive(bounded.failure(code, error_buffer)));
    }
    if (!decided) {
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
        char* type = nullptr;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type);
        if (type != nullptr) reply.content_type = type;
    }
    return reply;
}

}  // namespace talix::ruvek::provider
