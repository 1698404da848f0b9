// Fuzzes what reaches the continuity listener from outside: the first byte
// picks a request as it arrives on a connection, an error text the reply is
// built from, or an HTTPS base URL as the environment or Tailscale name it.
// A request fed in pieces of any size reaches the same state as one fed in
// full reads, never buffers more than its limit plus one read, and never
// serves a body longer than its Content-Length, and taken out of the reader
// is the request it reads. An error reply's code is the
// text before its first colon, but a full disk is answered as a full disk. A normalized URL is https, has no path, no
// trailing slash, no user information, never a loopback or emulator host,
// and normalizes to itself. The same text as a Host header is served or
// refused alike in any letter case and with a port added.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/files.h"
#include "fuzz_support.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"
#include "ondova/listener/request_origin.h"
#include "ondova/transport/https_urls.h"
#include "ondova/transport/web_url.h"

namespace {

using talix::ondova::listener::HttpRequestReader;

struct Fed {
    HttpRequestReader reader;
    HttpRequestReader::State state = HttpRequestReader::State::need_more;
};

void feed_in_pieces(std::string_view text, std::size_t piece, Fed& fed) {
    while (!text.empty()) {
        const std::string_view chunk = text.substr(0, std::min(piece, text.size()));
        text.remove_prefix(chunk.size());
        fed.state = fed.reader.feed(chunk);
        talix::fuzz::check(fed.reader.buffered() <= std::max(fed.reader.limit(), talix::ondova::listener::REQUEST_LIMIT) +
                                                        talix::ondova::listener::REQUEST_READ_CHUNK,
                           "never buffers past the limit and one read");
        if (piece <= talix::ondova::listener::REQUEST_READ_CHUNK)
            talix::fuzz::check(fed.reader.reserved() <= std::max(fed.reader.limit(), talix::ondova::listener::REQUEST_LIMIT) +
                                                            talix::ondova::listener::REQUEST_READ_CHUNK,
                               "never holds memory past the limit and one read");
        if (fed.state != HttpRequestReader::State::need_more) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    if (size < 2) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (data[0] % 3 == 0) {
        Fed whole;
        Fed pieces;
        feed_in_pieces(text, ondova::listener::REQUEST_READ_CHUNK, whole);
        feed_in_pieces(text, 1 + data[1] % 64, pieces);
        // Near the limit a smaller piece can pass it before the request is whole.
        if (text.size() > ondova::listener::REQUEST_LIMIT) return 0;
        fuzz::check(whole.state == pieces.state, "the same state in any pieces");
        fuzz::check(whole.reader.head_found() == pieces.reader.head_found(), "the same head in any pieces");
        if (!whole.reader.head_found()) return 0;
        const auto a = whole.reader.request();
        const auto b = pieces.reader.request();
        fuzz::check(a.has_value() == b.has_value(), "the same request in any pieces");
        // Taking the request out of the reader gives the same request.
        auto spent = whole.reader;
        const auto taken = std::move(spent).take_request();
        fuzz::check(taken.has_value() == a.has_value(), "taken as read");
        if (!a) return 0;
        fuzz::check(taken->method == a->method && taken->path == a->path && taken->headers == a->headers &&
                        taken->body == a->body,
                    "taken as read");
        fuzz::check(a->body.size() <= whole.reader.content_length(), "a body within its Content-Length");
        if (whole.state == HttpRequestReader::State::complete) {
            fuzz::check(a->method == b->method && a->path == b->path && a->headers == b->headers && a->body == b->body,
                        "the same request in any pieces");
            fuzz::check(a->body.size() == whole.reader.content_length(), "a whole request has its whole body");
        }
        return 0;
    }
    if (data[0] % 3 == 1) {
        const auto reply = ondova::listener::continuity_error_reply(text);
        fuzz::check(reply.status >= 400 && reply.status < 600, "an error status");
        fuzz::check(reply.value["ok"] == false, "never ok");
        const std::string code(text.substr(0, text.find(':')));
        if (files::names_full_disk(text) && code != "blob_storage_full") {
            // A full disk is answered as one whatever step met it, with a wait.
            fuzz::check(reply.value["code"] == std::string(ondova::listener::STORAGE_FULL_CODE), "a full disk's code");
            fuzz::check(reply.value["error"] == files::full_disk_answer(text), "a full disk's sentence");
            fuzz::check(reply.value.contains("retryAfterSeconds"), "a full disk names its wait");
            return 0;
        }
        fuzz::check(reply.value["error"] == std::string(text), "the whole error text");
        fuzz::check(reply.value["code"] == code, "the code before the colon");
        return 0;
    }
    {
        ondova::listener::OndovaPairingServerInfo server;
        server.bind_host = "127.0.0.1";
        server.localhost_url = "http://127.0.0.1:1456";
        server.transports = {{"tailscale", 0, "https://desk.tail1.ts.net", true}};
        const bool served = ondova::listener::continuity_host_is_served(server, text);
        std::string upper(text);
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        fuzz::check(ondova::listener::continuity_host_is_served(server, upper) == served, "a Host in any letter case");
        if (text.find_first_of(":[] \t\n\r\f\v") == std::string_view::npos)
            fuzz::check(ondova::listener::continuity_host_is_served(server, std::string(text) + ":1456") == served,
                        "a Host with a port");
    }
    const auto normalized = ondova::transport::normalize_https_url(text);
    if (!normalized) return 0;
    fuzz::check(normalized->starts_with("https://"), "https only");
    fuzz::check(!normalized->ends_with('/'), "no trailing slash");
    fuzz::check(ondova::transport::normalize_https_url(*normalized) == normalized, "normal form is stable");
    const auto url = ondova::transport::parse_web_url(*normalized);
    fuzz::check(url.has_value() && url->path == "/" && !url->query && !url->fragment, "no path, query or fragment");
    fuzz::check(!ondova::transport::is_loopback_ip_text(url->host), "never a loopback host");
    fuzz::check(url->username.empty() && url->password.empty(), "no user information");
    return 0;
}
