#include "ondova/listener/serve_setup.h"

#include <arpa/inet.h>

#include <filesystem>
#include <optional>

#include "accounts/account_authority.h"
#include "accounts/account_session.h"
#include "ondova/listener/listener.h"
#include "ondova/listener/readiness.h"
#include "ondova/transport/https_urls.h"
#include "ondova/transport/tailscale_runner.h"
#include "ondova/transport/tailscale_status.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::ondova::listener {

namespace {

namespace ts = ondova::transport;
namespace auth = accounts::authority;
using Authority = auth::ActiveAccountAuthority;

Result<Authority> capture_authority(const std::filesystem::path& root) {
    auto transition = TRY(auth::transition());
    auto database = TRY(workspace::open_database(root));
    const std::optional<Authority> authority = TRY(auth::current(database));
    if (!authority) return fail(std::string(auth::NO_ACTIVE_ACCOUNT));
    TRY(accounts::validate_memory_account_session_during_transition(authority->owner_account_ref));
    return *authority;
}

Result<void> revalidate_ondova_transport_authority(const std::filesystem::path& root, const Authority& captured) {
    auto transition = TRY(auth::transition());
    auto database = TRY(workspace::open_database(root));
    TRY(auth::assert_unchanged(database, captured));
    TRY(accounts::validate_memory_account_session_during_transition(captured.owner_account_ref));
    return {};
}

std::string exit_text(const process::ExitStatus& status) {
    return "exit-" + std::to_string(ts::reported_exit_code(status));
}

OndovaTransportSetupResult unchanged(const OndovaPairingServerInfo& start, std::string outcome, std::string message,
                                     std::string diagnostic) {
    return ondova_transport_setup_result(start, std::move(outcome), false, std::move(message), {std::move(diagnostic)});
}

bool is_ip_literal(const std::string& text) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

const std::vector<std::string> CREATED_DIAGNOSTICS = {"listener=loopback", "serve_config=created-for-talix",
                                                      "exposure=tailnet-https-only"};

}  // namespace

void to_json(json::Ordered& out, const OndovaTransportSetupResult& result) {
    out = json::Ordered::object();
    out["outcome"] = result.outcome;
    out["changed"] = result.changed;
    out["ready"] = result.ready;
    out["message"] = result.message;
    out["diagnostics"] = result.diagnostics;
    out["server"] = result.server;
}

OndovaTransportSetupResult ondova_transport_setup_result(const OndovaPairingServerInfo& record, std::string outcome,
                                                         bool changed, std::string message,
                                                         std::vector<std::string> diagnostics) {
    return {std::move(outcome), changed,  record.phone_ready, std::move(message), std::move(diagnostics),
            ondova_server_public(record)};
}

PoisonableMutex& ondova_tailscale_setup_lock() {
    static PoisonableMutex lock;
    return lock;
}

Result<OndovaTransportSetupResult> configure_ondova_tailscale_serve() {
    auto setup = TRY(ondova_tailscale_setup_lock().lock(SETUP_LOCK_POISONED));
    const std::filesystem::path root = TRY(workspace::workspace_root());
    const Authority authority = TRY(capture_authority(root));

    const OndovaPairingServerInfo start = TRY(ensure_ondova_pairing_server());
    if (!is_ip_literal(start.bind_host))
        return fail("transport_state_unavailable: active pairing listener has an invalid bind address");
    if (!ts::is_loopback_ip_text(start.bind_host)) {
        return unchanged(start, "unsafe_listener_binding",
                         "TALIX refused to enable Tailscale Serve because the pairing listener is bound to " +
                             start.bind_host +
                             ". Remove TALIX_CONTINUITY_BIND_HOST and restart TALIX OS to restore the secure "
                             "loopback default.",
                         "listener=non-loopback; action=refused");
    }

    auto status = ts::run_tailscale_command(ts::tailscale_status_arguments());
    if (!status) {
        return unchanged(start, "tailscale_unavailable",
                         "Tailscale is not installed or its command is unavailable. Install or repair Tailscale, "
                         "sign in, then try again.",
                         "tailscale_status=command-unavailable");
    }
    if (status->oversized) {
        return unchanged(start, "tailscale_status_unreadable",
                         "tailscale_status_unreadable: Tailscale status output exceeded its size limit",
                         "tailscale_status=invalid-json");
    }
    if (!status->status.success()) {
        return unchanged(start, "tailscale_status_failed",
                         "Tailscale status could not be read. Open Tailscale, confirm the service is running, then "
                         "try again.",
                         "tailscale_status=" + exit_text(status->status));
    }
    auto identity = ts::parse_tailscale_identity(status->stdout_bytes);
    if (!identity) return unchanged(start, "tailscale_status_unreadable", identity.error(), "tailscale_status=invalid-json");
    if (!identity->running || !identity->dns_name) {
        return unchanged(start, "tailscale_not_ready",
                         "Tailscale is not fully connected or MagicDNS is unavailable. Sign in and wait for "
                         "Tailscale to report Running before retrying.",
                         std::string("tailscale_running=") + (identity->running ? "true" : "false") +
                             "; magic_dns=" + (identity->dns_name ? "true" : "false"));
    }
    const std::string dns_name = *identity->dns_name;

    auto serve = ts::run_tailscale_command(ts::tailscale_serve_status_arguments());
    if (!serve) {
        return unchanged(start, "tailscale_serve_unavailable",
                         "This Tailscale installation does not expose the Serve command. Update or repair Tailscale, "
                         "then retry.",
                         "serve_status=command-unavailable; action=refused");
    }
    if (serve->oversized) {
        return unchanged(start, "tailscale_serve_status_unreadable",
                         "tailscale_serve_status_unreadable: Serve status output exceeded its size limit",
                         "serve_status=unreadable; action=refused");
    }
    if (!serve->status.success()) {
        return unchanged(start, "tailscale_serve_status_failed",
                         "Tailscale Serve configuration could not be inspected, so TALIX refused to change it.",
                         "serve_status=" + exit_text(serve->status) + "; action=refused");
    }
    auto state = ts::parse_tailscale_serve_status(serve->stdout_bytes, dns_name, start.port);
    if (!state) return unchanged(start, "tailscale_serve_status_unreadable", state.error(), "serve_status=unreadable; action=refused");
    if (*state == ts::OndovaServeState::other_configuration) {
        return unchanged(start, "conflicting_serve_config",
                         "An existing Tailscale Serve configuration does not route to the TALIX pairing listener on "
                         "127.0.0.1:" + std::to_string(start.port) +
                             ". TALIX left it unchanged. Review that configuration manually before continuing.",
                         "serve_config=nonempty-conflict; action=refused");
    }
    if (*state == ts::OndovaServeState::route_to_listener) {
        TRY(revalidate_ondova_transport_authority(root, authority));
        const OndovaPairingServerInfo refreshed = TRY(refresh_ondova_pairing_server_info());
        TRY(revalidate_ondova_transport_authority(root, authority));
        if (refreshed.phone_ready) {
            return unchanged(refreshed, "already_ready",
                             "The existing Tailscale Serve route already points to the TALIX pairing listener. Secure "
                             "phone pairing is ready.",
                             "serve_config=existing-talix-route; action=reused");
        }
        return unchanged(refreshed, "verification_failed",
                         "The existing Tailscale Serve route points to TALIX, but a verified HTTPS discovery URL was "
                         "not detected. Confirm MagicDNS and HTTPS certificate availability.",
                         "serve_config=existing-talix-route; action=reused");
    }

    TRY(revalidate_ondova_transport_authority(root, authority));
    auto configured = ts::run_tailscale_command(ts::tailscale_serve_setup_arguments(start.port));
    if (!configured) {
        return unchanged(start, "tailscale_serve_setup_failed",
                         "Tailscale Serve could not be started. TALIX made no listener or firewall changes.",
                         "serve_config=empty; setup=command-unavailable");
    }
    TRY(revalidate_ondova_transport_authority(root, authority));
    if (!configured->status.success()) {
        return unchanged(start, "tailscale_serve_setup_failed",
                         "Tailscale refused the Serve setup. Confirm that this account and device are permitted to "
                         "use Serve, then retry.",
                         "serve_config=empty; setup=" + exit_text(configured->status));
    }
    auto after = ts::run_tailscale_command(ts::tailscale_serve_status_arguments());
    if (!after) return fail("transport_verification_failed: Tailscale Serve status was unavailable after setup");
    std::optional<ts::OndovaServeState> after_state;
    if (!after->oversized && after->status.success()) {
        if (auto parsed = ts::parse_tailscale_serve_status(after->stdout_bytes, dns_name, start.port)) after_state = *parsed;
    }
    if (after_state != ts::OndovaServeState::route_to_listener) {
        return ondova_transport_setup_result(
            start, "tailscale_serve_verification_failed", true,
            "Tailscale accepted the setup command, but the resulting route could not be verified as the TALIX "
            "loopback listener. Pairing remains blocked.",
            {"serve_config=post-setup-unverified"});
    }
    TRY(revalidate_ondova_transport_authority(root, authority));
    const OndovaPairingServerInfo refreshed = TRY(refresh_ondova_pairing_server_info());
    TRY(revalidate_ondova_transport_authority(root, authority));
    if (refreshed.phone_ready) {
        return ondova_transport_setup_result(refreshed, "configured", true,
                                             "Tailscale Serve now routes encrypted tailnet HTTPS to the TALIX loopback "
                                             "pairing listener. Secure phone pairing is ready.",
                                             CREATED_DIAGNOSTICS);
    }
    return ondova_transport_setup_result(refreshed, "verification_failed", true,
                                         "Tailscale Serve was configured, but TALIX could not verify a phone-reachable "
                                         "HTTPS discovery URL. Confirm MagicDNS and Tailscale certificate readiness.",
                                         CREATED_DIAGNOSTICS);
}

}  // namespace talix::ondova::listener
