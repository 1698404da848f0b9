#include "account_transfer/service/transport.h"

#include <curl/curl.h>

#include <cstring>
#include <optional>
#include <utility>

#include "accounts/service/corvantis_client.h"
#include "base/c_handle.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"

namespace talix::account_transfer::service {
namespace {

using CurlEasy = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;

constexpr long REQUEST_TIMEOUT_MS = 20'000;
constexpr std::string_view USER_AGENT = "TALIX-OS/0.1";

// Header lines can hold tokens: their text is overwritten before libcurl
// frees the list.
void free_wiped_headers(curl_slist* list) {
    for (curl_slist* node = list; node != nullptr; node = node->next)
        if (node->data != nullptr) secure_zero(node->data, std::strlen(node->data));
    curl_slist_free_all(list);
}
using WipedHeaders = std::unique_ptr<curl_slist, Deleter<free_wiped_headers>>;

// The reply body, collected into one allocation made up front so that a
// token in it is never left behind by a regrowth; wiped when done.
struct BodySink {
    std::string bytes;
    bool too_large = false;

    BodySink() { bytes.reserve(MAX_RESPONSE_BYTES); }
    BodySink(const BodySink&) = delete;
    BodySink& operator=(const BodySink&) = delete;
    ~BodySink() { secure_wipe(bytes); }

    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
        auto* sink = static_cast<BodySink*>(self);
        const std::size_t length = size * count;
        if (length > MAX_RESPONSE_BYTES - sink->bytes.size()) {
            sink->too_large = true;
            return 0;
        }
        sink->bytes.append(data, length);
        return length;
    }
};

bool add_line(WipedHeaders& headers, std::string_view name, std::string_view value) {
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(": ").append(value);
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    secure_wipe(line);
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
}

}  // namespace

struct HttpTransport::Client {
    std::string base_address;
    std::optional<net::ExtraTrust> extra_trust;
    CurlEasy easy;
};

HttpTransport::HttpTransport(std::unique_ptr<Client> client) noexcept : m_client(std::move(client)) {}
HttpTransport::HttpTransport(HttpTransport&&) noexcept = default;
HttpTransport& HttpTransport::operator=(HttpTransport&&) noexcept = default;
HttpTransport::~HttpTransport() = default;

const std::string& HttpTransport::base_address() const noexcept { return m_client->base_address; }

Result<HttpTransport> HttpTransport::production() {
    const auto unavailable = [] { return fail(std::string(CLIENT_UNAVAILABLE)); };
    // The same origin and trust anchors as the app's account sign-in.
    const auto settings = accounts::service::service_settings_from_environment();
    auto base = accounts::service::validate_base_url(settings.base_url);
    // Passwords and tokens travel here: https only, even on loopback.
    if (!base || !base->starts_with("https://")) return unavailable();
    auto client = std::make_unique<Client>();
    client->base_address = std::move(*base);
    if (!settings.ca_file.empty()) {
        auto trust = net::ExtraTrust::load(settings.ca_file);
        if (!trust) return unavailable();
        client->extra_trust.emplace(std::move(*trust));
    }
    net::ensure_curl_initialized();
    client->easy.reset(curl_easy_init());
    if (!client->easy) return unavailable();
    return HttpTransport(std::move(client));
}

Result<Reply> HttpTransport::send(const Call& call) {
    const bool post = call.method == "POST";
    if (!post && call.method != "GET") return fail(std::string(INVALID_METHOD));
    CURL* easy = m_client->easy.get();
    // Options of the previous request go; kept connections and TLS sessions stay.
    curl_easy_reset(easy);

    const std::string url = m_client->base_address + call.path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (m_client->extra_trust) m_client->extra_trust->attach(easy);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_RESPONSE_BYTES));

    BodySink sink;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &BodySink::on_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);

    WipedHeaders headers;
    bool headers_ok = add_line(headers, "Expect", "");
    if (call.body) headers_ok &= add_line(headers, "Content-Type", "application/json");
    else if (post) headers_ok &= add_line(headers, "Content-Type", "");
    if (call.bearer) {
        std::string value = "Bearer ";
        value.reserve(value.size() + call.bearer->size());
        value.append(call.bearer->reveal());
        headers_ok &= add_line(headers, "Authorization", value);
        secure_wipe(value);
    }
    if (call.approval) headers_ok &= add_line(headers, "X-Account-Transfer-Approval", call.approval->reveal());
    if (!headers_ok) return fail(std::string(CLIENT_UNAVAILABLE));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

    if (post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // The body stays in the caller's wiping buffer: libcurl reads it in
        // place and keeps no copy of its own.
        const std::string_view body = call.body ? call.body->reveal() : std::string_view();
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Nothing of the request may stay reachable from the handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    if (code != CURLE_OK) {
        if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) return fail(std::string(RESPONSE_TOO_LARGE));
        if (status > 0) return fail(std::string(RESPONSE_UNREAD));
        return fail(std::string(SERVICE_UNREACHABLE));
    }
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    auto value = json::parse_strict(sink.bytes, options);
    if (!value) return fail("The account service returned an unreadable response (" + std::to_string(status) + ")");
    Reply reply;
    reply.status = static_cast<std::uint16_t>(status);
    reply.body = std::move(*value);
    return reply;
}

}  // namespace talix::account_transfer::service
