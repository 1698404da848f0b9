#include "ondova/listener/readiness.h"

#include <arpa/inet.h>

#include <charconv>
#include <filesystem>
#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/c_handle.h"
#include "base/files.h"
#include "net/bounded_read.h"
#include "net/curl_setup.h"
#include "net/extra_trust.h"
#include "ondova/identity.h"
#include "ondova/identity_key_store.h"
#include "ondova/listener/http_connection.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/request_origin.h"
#include "ondova/transport/https_urls.h"
#include "ondova/transport/tailscale_runner.h"
#include "ondova/transport/tailscale_status.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener {

namespace {

namespace ts = ondova::transport;
using identity::OndovaAdvertisedTransport;

constexpr long PROOF_LIMIT_MS = 3000;
constexpr std::size_t MAX_HEALTH_BYTES = 64 * 1024;

struct TailscaleContribution {
    bool running = false;
    std::vector<std::string> ips;
    std::optional<std::string> https_url;
};

// The port TALIX last saw Tailscale Serve route to its listener, kept in the
// workspace beside the database so a later run (whose listener may hold
// another port) knows that route as its own.
constexpr std::string_view ROUTED_PORT_FILE = "continuity-serve-port";

std::optional<std::filesystem::path> routed_port_path() {
    auto root = workspace::workspace_root();
    if (!root) return std::nullopt;
    return workspace::database_path(*root).parent_path() / ROUTED_PORT_FILE;
}

std::optional<std::uint16_t> remembered_routed_port() {
    const auto path = routed_port_path();
    if (!path) return std::nullopt;
    auto text = files::read_file_trusted(*path, 16);
    if (!text) return std::nullopt;
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
    if (error != std::errc() || end != text->data() + text->size() || port == 0 || port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

void remember_routed_port(std::uint16_t port) {
    if (remembered_routed_port() == port) return;
    if (const auto path = routed_port_path()) (void)files::atomic_write(*path, std::to_string(port));
}

// Whether a Serve route to `routed` is one TALIX made for a listener that no
// longer holds that port: the fixed continuity port, or the port TALIX
// routed last.
bool stale_talix_route(std::uint16_t routed, std::uint16_t port) {
    return routed != port && (routed == CONTINUITY_PORT || routed == remembered_routed_port());
}

// `repair_route`: a Serve route TALIX made to a port this listener does not
// hold (another user's program may hold it now and would receive the
// phone's requests) is pointed at the listener's port again.
TailscaleContribution tailscale_contribution(std::uint16_t port, bool repair_route) {
    TailscaleContribution out;
    auto status = ts::run_tailscale_command(ts::tailscale_status_arguments());
    if (!status || status->oversized || !status->status.success()) return out;
    auto identity = ts::parse_tailscale_identity(status->stdout_bytes);
    if (!identity || !identity->running) return out;
    out.running = true;
    out.ips = identity->tailscale_ips;
    for (const std::string& candidate : ts::configured_https_urls(ts::TAILSCALE_HTTPS_URL_VARIABLE)) {
        if (ts::tailscale_url_matches_state(candidate, identity->dns_name, identity->tailscale_ips)) {
            out.https_url = candidate;
            return out;
        }
    }
    if (!identity->dns_name) return out;
    auto serve = ts::run_tailscale_command(ts::tailscale_serve_status_arguments());
    if (!serve || serve->oversized || !serve->status.success()) return out;
    auto state = ts::parse_tailscale_serve_status(serve->stdout_bytes, *identity->dns_name, port);
    if (repair_route && state && *state == ts::OndovaServeState::other_configuration) {
        const auto routed = ts::tailscale_serve_route_port(serve->stdout_bytes, *identity->dns_name);
        if (routed && stale_talix_route(*routed, port)) {
            auto set = ts::run_tailscale_command(ts::tailscale_serve_setup_arguments(port));
            if (set && !set->oversized && set->status.success()) {
                serve = ts::run_tailscale_command(ts::tailscale_serve_status_arguments());
                if (!serve || serve->oversized || !serve->status.success()) return out;
                state = ts::parse_tailscale_serve_status(serve->stdout_bytes, *identity->dns_name, port);
            }
        }
    }
    if (state && *state == ts::OndovaServeState::route_to_listener) {
        out.https_url = "https://" + *identity->dns_name;
        remember_routed_port(port);
    }
    return out;
}

bool is_ip_literal(const std::string& text, bool& ipv6) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        ipv6 = false;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        ipv6 = true;
        return true;
    }
    return false;
}

std::optional<identity::OndovaInstallationIdentity> proof_identity() {
    auto root = workspace::workspace_root();
    if (!root) return std::nullopt;
    auto database = workspace::open_database(*root);
    if (!database) return std::nullopt;
    identity::OsOndovaSigningKeyStore store;
    auto loaded = identity::ensure_ondova_installation_identity_with_store(*database, store);
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
}

bool member_is(const json::Value& body, const char* name, const json::Value& expected) {
    const auto found = body.find(name);
    return found != body.end() && found->type() == expected.type() && *found == expected;
}

}  // namespace

std::string exposure_warning(std::string_view bind_host) {
    return "Exposure warning: the continuity listener is bound to " + std::string(bind_host) +
           " because TALIX_CONTINUITY_BIND_HOST was explicitly configured. Prefer the default loopback listener "
           "with Tailscale Serve or a local HTTPS proxy.";
}

OndovaPairingServerInfo build_ondova_pairing_server_info_for_address(const std::string& ip, std::uint16_t port,
                                                                     bool prove_transports) {
    OndovaPairingServerInfo info;
    info.bind_host = ip;
    info.port = port;
    const std::string port_text = std::to_string(port);
    info.localhost_url = "http://127.0.0.1:" + port_text;
    info.emulator_url = "http://10.0.2.2:" + port_text;
    if (auto lan = ts::probe_lan_address()) info.lan_urls.push_back("http://" + *lan + ":" + port_text);

    const bool loopback_bind = ts::is_loopback_ip_text(ip);
    const TailscaleContribution tailscale = tailscale_contribution(port, prove_transports && loopback_bind);
    std::vector<OndovaAdvertisedTransport> candidates;
    if (tailscale.https_url) {
        if (auto url = ts::normalize_https_url(*tailscale.https_url))
            candidates.push_back({"tailscale", ts::TAILSCALE_PRIORITY, *url, true});
    }
    for (const std::string& lan : ts::configured_https_urls(ts::LAN_HTTPS_URLS_VARIABLE)) {
        auto url = ts::normalize_https_url(lan);
        if (!url) continue;
        const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                      [&](const OndovaAdvertisedTransport& c) { return c.base_url == *url; });
        if (!seen) candidates.push_back({"lan", ts::LAN_PRIORITY, *url, true});
    }
    candidates = ts::ranked_ondova_transports(std::move(candidates));
    // Their proofs (and the phone afterwards) name them as the Host.
    for (const auto& candidate : candidates) note_continuity_transport_host(candidate.base_url);
    if (prove_transports) {
        info.transports = ts::finalize_ondova_transport_candidates(
            candidates, [](const std::string& base) { return verify_ondova_https_health(base, false); });
    }

    for (const auto& transport : info.transports) ts::push_unique_string(info.all_urls, transport.base_url);
    if (tailscale.running) {
        for (const std::string& address : tailscale.ips) {
            bool ipv6 = false;
            if (!is_ip_literal(address, ipv6)) continue;
            ts::push_unique_string(info.all_urls, ipv6 ? "http://[" + address + "]:" + port_text
                                                        : "http://" + address + ":" + port_text);
        }
    }
    for (const std::string& lan : info.lan_urls) ts::push_unique_string(info.all_urls, lan);

    if (info.all_urls.empty())
        info.repair = std::string(REPAIR_NO_ADDRESS);
    else if (info.transports.empty())
        info.repair = std::string(REPAIR_NO_TRANSPORT);
    else
        info.repair = std::string(REPAIR_AWAITING_FINAL);
    if (!ts::is_loopback_ip_text(ip)) info.repair = exposure_warning(ip);
    return info;
}

bool verify_ondova_https_health(std::string_view base_url, bool final_proof) {
    const auto identity = proof_identity();
    if (!identity) return false;
    const auto base = ts::normalize_https_url(base_url);
    if (!base) return false;
    const std::string url = *base + "/health";

    std::optional<net::ExtraTrust> extra;
    if (const char* ca_file = std::getenv(std::string(CA_FILE_VARIABLE).c_str()); ca_file && *ca_file) {
        auto loaded = net::ExtraTrust::load(ca_file);
        if (!loaded) return false;
        extra = std::move(*loaded);
    }
    net::ensure_curl_initialized();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return false;
    struct Cleanup {
        CURL* easy;
        ~Cleanup() { curl_easy_cleanup(easy); }
    } cleanup{easy};
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(PROOF_USER_AGENT).c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, PROOF_LIMIT_MS);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (extra) extra->attach(easy);
    net::BoundedBody body(net::ReadLimits{MAX_HEALTH_BYTES, std::chrono::milliseconds(PROOF_LIMIT_MS)});
    body.attach(easy);
    if (curl_easy_perform(easy) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);

    const auto parsed = json::parse_strict(body.body());
    if (!parsed || !parsed->is_object()) return false;
    const json::Value& reply = *parsed;
    const bool identity_proven = member_is(reply, "service", json::Value(std::string(HEALTH_SERVICE))) &&
                                 member_is(reply, "protocolId", json::Value(std::string(HEALTH_PROTOCOL_ID))) &&
                                 member_is(reply, "identityReady", json::Value(true)) &&
                                 member_is(reply, "deviceId", json::Value(identity->device_id)) &&
                                 member_is(reply, "installationId", json::Value(identity->installation_id));
    if (!identity_proven) return false;
    if (!final_proof) return true;
    return status >= 200 && status <= 299 && member_is(reply, "ok", json::Value(true)) &&
           member_is(reply, "phoneReady", json::Value(true)) &&
           member_is(reply, "continuityV1Ready", json::Value(true));
}

namespace {

// Refreshes under way, counted from before the listener is started (whose
// start refreshes too) to after the final record is published.
struct Refreshes {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
    // Held from the provisional publication to the final one.
    std::mutex turn;
};
Refreshes& refreshes() {
    static auto* under_way = new Refreshes();
    return *under_way;
}

class RefreshUnderWay {
public:
    RefreshUnderWay() {
        const std::lock_guard lock(refreshes().mutex);
        ++refreshes().running;
    }
    ~RefreshUnderWay() {
        {
            const std::lock_guard lock(refreshes().mutex);
            --refreshes().running;
        }
        refreshes().ended.notify_all();
    }
    RefreshUnderWay(const RefreshUnderWay&) = delete;
    RefreshUnderWay& operator=(const RefreshUnderWay&) = delete;
};

}  // namespace

Result<OndovaPairingServerInfo> settled_ondova_pairing_server_info(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(refreshes().mutex);
        refreshes().ended.wait_for(lock, limit, [] { return refreshes().running == 0; });
    }
    return ondova_pairing_server_snapshot();
}

Result<OndovaPairingServerInfo> refresh_ondova_pairing_server_info() {
    const RefreshUnderWay under_way;
    TRY(ensure_ondova_pairing_server());
    // After the start, whose own refresh has ended by then.
    const std::lock_guard turn(refreshes().turn);
    if (!ondova_pairing_server_published())
        return fail("transport_state_unavailable: pairing server was not initialized");
    const OndovaPairingServerInfo snapshot = TRY(ondova_pairing_server_snapshot());
    bool ipv6 = false;
    if (!is_ip_literal(snapshot.bind_host, ipv6))
        return fail("transport_state_unavailable: active pairing listener has an invalid bind address");

    OndovaPairingServerInfo record =
        build_ondova_pairing_server_info_for_address(snapshot.bind_host, snapshot.port, true);
    TRY(replace_ondova_pairing_server_info(record));

    const bool had_transports = !record.transports.empty();
    record.transports = ts::finalize_ondova_transport_candidates(
        record.transports, [](const std::string& base) { return verify_ondova_https_health(base, true); });
    record.server_url = record.transports.empty() ? std::string() : record.transports.front().base_url;
    record.phone_ready = !record.server_url.empty();
    if (!ts::is_loopback_ip_text(record.bind_host))
        record.repair = exposure_warning(record.bind_host);
    else if (record.phone_ready)
        record.repair.reset();
    else if (had_transports)
        record.repair = std::string(REPAIR_FINAL_FAILED);
    TRY(replace_ondova_pairing_server_info(record));
    return record;
}

}  // namespace talix::ondova::listener
