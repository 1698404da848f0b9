#include "providers/oauth/authorization_window.h"

#include <cstdio>
#include <thread>

#include "accounts/account_authority.h"
#include "background/companion.h"
#include "background/provider_oauth_window.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "providers/oauth/completion.h"
#include "providers/oauth/config.h"
#include "providers/oauth/listener_registry.h"
#include "providers/oauth/settings.h"
#include "providers/oauth/signin_window.h"
#include "workspace/database.h"
#include "workspace/workspace_root.h"

namespace talix::providers::oauth {

namespace {

constexpr std::string_view NO_PENDING_LOGIN = "There is no pending TALIX Core provider login to resume.";
constexpr std::string_view RECOVER_SUFFIX = " Resume in-app sign-in or paste the callback URL to recover.";
constexpr std::string_view OPENAI_WINDOW_READY =
    "An OpenAI sign-in window is ready. TALIX clears cookies for the provider sign-in origin first, but this shared "
    "browser profile may still already be signed in. Complete login, two-step verification, and consent; TALIX will "
    "securely return after the token is persisted.";
constexpr std::string_view XAI_WINDOW_READY =
    "An xAI sign-in window is ready. TALIX clears cookies for the provider sign-in origin first, but this shared "
    "browser profile may still already be signed in. TALIX will intercept the callback before it reaches the "
    "loopback address.";

using Flag = std::shared_ptr<std::atomic<bool>>;

void activate_main_window(dispatcher::AppHandle& app) {
    auto main = app.window("main");
    if (!main) return;
    (void)main->show();
    (void)main->set_focus();
}

void emit_completed(dispatcher::AppHandle& app) { app.emit(PROVIDER_OAUTH_COMPLETED_EVENT, json::Ordered()); }

void show_failure_page() { background::run_script_in_provider_oauth_window(std::string(PROVIDER_OAUTH_SHOW_FAILURE_SCRIPT)); }

// The window's handlers run on the main thread; the keyring, database and
// network work they start runs here instead.
template <typename F>
void off_main_thread(F&& work) {
    std::thread(std::forward<F>(work)).detach();
}

bool handle_navigation(const std::shared_ptr<dispatcher::AppHandle>& app, const ProviderOAuthPendingSecret& pending,
                       const std::string& authorization_url, const Flag& flag, const std::string& url) {
    using Decision = ProviderOAuthNavigationDecision;
    switch (provider_oauth_navigation_decision(url, pending)) {
        case Decision::allow:
            return true;
        case Decision::ignore:
            return false;
        case Decision::cancel:
            flag->store(true);
            activate_main_window(*app);
            off_main_thread([app] {
                (void)cancel_provider_oauth_attempt();
                emit_completed(*app);
            });
            background::close_provider_oauth_window_of(flag);
            return false;
        case Decision::recover:
            flag->store(true);
            activate_main_window(*app);
            background::close_provider_oauth_window_of(flag);
            return false;
        case Decision::browser:
            off_main_thread([app, pending, authorization_url, flag] {
                const bool handed_off = ensure_oauth_callback_listener(pending) &&
                                        open_provider_oauth_url_in_system_browser(authorization_url);
                if (!handed_off) {
                    show_failure_page();
                    return;
                }
                flag->store(true);
                activate_main_window(*app);
                // This window's only: by now the user may have opened
                // another sign-in.
                background::close_provider_oauth_window_of(flag);
            });
            return false;
        case Decision::callback:
            off_main_thread([app, pending, flag, url] {
                const ProviderOAuthCallbackRecord record{
                    .provider = pending.provider,
                    .owner_account_id = pending.owner_account_id,
                    .state = pending.state,
                    .callback_url = url,
                    .error = std::nullopt,
                    .received_at = now_rfc3339(),
                };
                if (!store_provider_oauth_callback(record)) {
                    show_failure_page();
                    return;
                }
                flag->store(true);
                emit_completed(*app);
                background::close_provider_oauth_window_of(flag);
            });
            return false;
    }
    return false;
}

void handle_close_request(const std::shared_ptr<dispatcher::AppHandle>& app, const Flag& flag) {
    if (flag->exchange(true, std::memory_order_seq_cst)) return;
    activate_main_window(*app);
    off_main_thread([app] {
        (void)cancel_provider_oauth_attempt();
        emit_completed(*app);
    });
}

Result<std::filesystem::path> prepared_root() {
    const auto first_root = TRY(workspace::workspace_root());
    TRY(workspace::initialize_workspace_at(first_root));
    return workspace::workspace_root();
}

std::optional<std::filesystem::path> extra_ca_for(std::string_view provider) {
    switch (oauth_provider_family(provider)) {
        case OAuthProviderFamily::openai:
            return openai_oauth_ca_file();
        case OAuthProviderFamily::xai:
            return xai_oauth_ca_file();
        case OAuthProviderFamily::custom:
            return std::nullopt;
    }
    return std::nullopt;
}

Flag install_new_flag() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto& slot = provider_oauth_window_cancel_suppression();
    std::lock_guard lock(slot.mutex);
    slot.flag = flag;
    return flag;
}

}  // namespace

ProviderOAuthWindowSuppression& provider_oauth_window_cancel_suppression() {
    static ProviderOAuthWindowSuppression slot;
    return slot;
}

void close_provider_oauth_window_without_cancelling(dispatcher::AppHandle& app) {
    Flag flag;
    {
        auto& slot = provider_oauth_window_cancel_suppression();
        std::lock_guard lock(slot.mutex);
        flag = slot.flag;
    }
    if (flag) flag->store(true);
    background::close_provider_oauth_window(app);
}

Result<std::variant<ProviderOAuthPollResult, CapturedOAuthAuthorization>>
capture_pending_provider_oauth_authorization(const std::filesystem::path& root) {
    const auto lease = TRY([&]() -> Result<ProviderAuthorityLease> {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(root));
        return capture_provider_authority(db);
    }());
    const ProviderSetupState& s = lease.state;
    if (s.status != "oauth_pending") {
        auto state = TRY(load_oauth_poll_state_for_lease(root, lease, false, std::nullopt, std::nullopt));
        const auto error = state.provider.find("oauthError");
        std::string message = error != state.provider.end() && error->is_string() ? error->get<std::string>()
                                                                                   : std::string(NO_PENDING_LOGIN);
        return ProviderOAuthPollResult{std::move(state), "credential_error", std::move(message), true};
    }
    if (!s.credential_ref) return fail("Pending OAuth credential reference is unavailable.");
    auto pending = TRY(load_provider_oauth_pending(*s.credential_ref));
    const auto held = [&]() -> Result<void> {
        auto guard = TRY(accounts::authority::transition());
        auto db = TRY(workspace::open_database(root));
        return assert_provider_authority_lease(db, lease);
    }();
    if (!held) {
        stop_oauth_callback_listener(pending.provider, pending.owner_account_id, pending.state);
        return fail(held.error());
    }
    if (!s.oauth_auth_url || unicode::trim_whitespace(*s.oauth_auth_url).empty()) {
        return fail("Pending OAuth authorization URL is unavailable.");
    }
    auto listener = ensure_oauth_callback_listener(pending);
    return CapturedOAuthAuthorization{lease, std::move(pending), *s.oauth_auth_url, std::move(listener)};
}

Result<ProviderOAuthPollResult> open_provider_oauth_authorization(const std::shared_ptr<dispatcher::AppHandle>& app) {
    const auto root = TRY(prepared_root());
    auto captured = TRY(capture_pending_provider_oauth_authorization(root));
    if (auto* finished = std::get_if<ProviderOAuthPollResult>(&captured)) return std::move(*finished);
    auto& c = std::get<CapturedOAuthAuthorization>(captured);
    const bool openai = unicode::ascii_lower(c.pending.provider).find("openai") != std::string::npos;

    const auto opened = [&]() -> Result<void> {
        const auto verified = TRY(verified_provider_oauth_authorization_url(c.pending.provider, c.authorization_url));
        const std::string url = verified.serialize();
        std::fprintf(stderr, "TALIX provider authorization navigation: %s\n", provider_oauth_log_target(url).c_str());
        // Reopening keeps the attempt: the old window's close must not
        // cancel it.
        close_provider_oauth_window_without_cancelling(*app);
        const Flag flag = install_new_flag();
        const bool browser_route = static_cast<bool>(verify_oauth_callback_listener_ownership(c.pending));
        background::ProviderOAuthWindowSpec spec{
            .title = "Connect " + c.pending.provider + " to TALIX OS",
            .uri = url,
            .page_script = provider_oauth_page_script(browser_route),
            .extra_ca_file = extra_ca_for(c.pending.provider),
            .navigation = [app, pending = c.pending, url, flag](const std::string& target) {
                return handle_navigation(app, pending, url, flag, target);
            },
            .close_requested = [app, flag] { handle_close_request(app, flag); },
            .owner = flag,
        };
        auto built = background::open_provider_oauth_window(std::move(spec));
        if (!built) return fail("Unable to open the provider sign-in window: " + built.error());
        return {};
    }();

    const std::optional<std::string> listener_error =
        c.listener ? std::nullopt : std::optional<std::string>(c.listener.error());
    auto state = TRY(load_oauth_poll_state_for_lease(root, c.lease, static_cast<bool>(c.listener),
                                                     signed_expiry(c.pending.expires_at_epoch_ms), listener_error));
    if (!opened) {
        return ProviderOAuthPollResult{std::move(state), "browser_error", opened.error() + std::string(RECOVER_SUFFIX),
                                       true};
    }
    return ProviderOAuthPollResult{std::move(state), "waiting",
                                   std::string(openai ? OPENAI_WINDOW_READY : XAI_WINDOW_READY), false};
}

Result<ProviderOAuthPollResult> open_provider_oauth_in_browser(const std::shared_ptr<dispatcher::AppHandle>& app) {
    const auto root = TRY(prepared_root());
    auto captured = TRY(capture_pending_provider_oauth_authorization(root));
    if (auto* finished = std::get_if<ProviderOAuthPollResult>(&captured)) return std::move(*finished);
    auto& c = std::get<CapturedOAuthAuthorization>(captured);
    const auto expiry = signed_expiry(c.pending.expires_at_epoch_ms);
    if (!c.listener) {
        const std::string message =
            c.listener.error() +
            " Until that port is free, finish this login in the TALIX sign-in window or paste the callback URL.";
        auto state = TRY(load_oauth_poll_state_for_lease(root, c.lease, false, expiry, message));
        return ProviderOAuthPollResult{std::move(state), "listener_error", message, true};
    }
    const auto opened = [&]() -> Result<void> {
        const auto verified = TRY(verified_provider_oauth_authorization_url(c.pending.provider, c.authorization_url));
        return open_provider_oauth_url_in_system_browser(verified.serialize());
    }();
    auto state = TRY(load_oauth_poll_state_for_lease(root, c.lease, true, expiry, std::nullopt));
    if (!opened) {
        return ProviderOAuthPollResult{std::move(state), "browser_error", opened.error() + std::string(RECOVER_SUFFIX),
                                       true};
    }
    close_provider_oauth_window_without_cancelling(*app);
    activate_main_window(*app);
    return ProviderOAuthPollResult{
        std::move(state), "waiting",
        "Your default browser now has the " + c.pending.provider +
            " sign-in. Passkeys and some two-step verification methods only work in a full browser. Leave TALIX "
            "running: it finishes this login by itself when the browser returns to the TALIX callback address.",
        false};
}

Result<void> open_provider_oauth_url_in_system_browser(std::string_view url) {
    std::fprintf(stderr, "TALIX provider authorization handed to the system browser: %s\n",
                 provider_oauth_log_target(url).c_str());
    auto opened = background::open_in_system_browser(url);
    if (!opened) return fail("Unable to open the provider sign-in in your default browser: " + opened.error());
    return {};
}

}  // namespace talix::providers::oauth
