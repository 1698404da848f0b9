#include "providers/xai_device_commands.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "accounts/account_authority.h"
#include "base/unicode.h"
#include "common/ids.h"
#include "providers/oauth/callback_url.h"
#include "providers/oauth/commands.h"
#include "providers/oauth/completion.h"
#include "providers/oauth/listener_registry.h"
#include "providers/oauth/poll.h"
#include "providers/command_steps.h"
#include "providers/provider_cleanup.h"
#include "providers/xai_device/xai_device.h"
#include "storage/sqlite.h"
#include "workspace/database.h"
#include "workspace/snapshots.h"
#include "workspace/workspace_root.h"

namespace talix::providers {

using workspace::AppState;

void to_json(json::Ordered& out, const XaiDeviceAuthorizationPublic& device) {
    out = json::Ordered::object();
    out["attemptId"] = device.attempt_id;
    out["userCode"] = device.user_code;
    out["verificationUri"] = device.verification_uri;
    out["verificationUriComplete"] = device.verification_uri_complete;
    out["expiresAtEpochMs"] = device.expires_at_epoch_ms;
    out["intervalSeconds"] = device.interval_seconds;
}

void to_json(json::Ordered& out, const XaiDeviceAuthorizationStartResult& result) {
    out = json::Ordered::object();
    out["state"] = result.state;
    out["device"] = result.device;
}

void to_json(json::Ordered& out, const XaiDeviceAuthorizationPollResult& result) {
    out = json::Ordered::object();
    out["state"] = result.state;
    out["phase"] = result.phase;
    out["message"] = result.message;
    out["retryAfterSeconds"] = result.retry_after_seconds;
    out["retryable"] = result.retryable;
}

const dispatcher::RecordTable& record_table(const XaiDeviceAuthorizationCancelInput*) {
    using dispatcher::field;
    using dispatcher::Presence;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&XaiDeviceAuthorizationCancelInput::attempt_id>("attemptId", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"XaiDeviceAuthorizationCancelInput", FIELDS,
                                                   dispatcher::UnknownKeys::skip};
    return TABLE;
}

void from_json(const json::Value& value, XaiDeviceAuthorizationCancelInput& out) {
    out = dispatcher::read_or_throw<XaiDeviceAuthorizationCancelInput>(value);
}

namespace {

constexpr std::string_view PENDING_MESSAGE = "Waiting for xAI approval. Complete sign-in on the verification page.";
constexpr std::string_view SLOW_DOWN_MESSAGE = "xAI asked TALIX to wait a little longer before checking again.";
constexpr std::string_view AUTHORIZED_MESSAGE = "xAI approved the sign-in and the renewable session is stored.";
constexpr std::string_view EXPIRED_MESSAGE = "The xAI device code expired. Start a new login to try again.";
constexpr std::string_view DENIED_MESSAGE = "xAI denied this sign-in. Start a new login if you want to try again.";
constexpr std::string_view NO_RENEWABLE_SESSION_MESSAGE =
    "xAI approved sign-in but did not return a renewable session. Start a new login to try again.";
constexpr std::string_view FAILED_MESSAGE =
    "xAI authorization could not complete. Check the network, then start a new login.";
constexpr std::string_view NOTHING_PENDING_MESSAGE = "There is no pending xAI device authorization.";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Asserts the renewed lease, reloads the document, puts `error` in its
// provider section as the OAuth error (reply and snapshots only) and writes
// the snapshots.
Result<AppState> reply_with_error(const std::filesystem::path& root, const ProviderAuthorityLease& lease,
                                  const ProviderSetupState& committed,
                                  const std::optional<std::string>& error = std::nullopt) {
    auto guard = TRY(accounts::authority::transition());
    storage::Connection db = TRY(workspace::open_database(root));
    TRY(assert_provider_authority_lease(db, ProviderAuthorityLease{committed, lease.authority}));
    AppState state = TRY(workspace::load_state(db, root));
    if (error) state.provider["oauthError"] = *error;
    TRY(workspace::write_snapshot_files(root, state));
    return state;
}

Result<AppState> reload(const std::filesystem::path& root) {
    auto guard = TRY(accounts::authority::transition());
    storage::Connection db = TRY(workspace::open_database(root));
    return workspace::load_state(db, root);
}

bool is_xai_pending(const ProviderSetupState& state) {
    return state.status == PROVIDER_OAUTH_PENDING && is_xai_provider(state.provider);
}

bool blank(const std::optional<std::string>& text) {
    return !text || unicode::trim_whitespace(*text).empty();
}

XaiDeviceAuthorizationPollResult poll_result(AppState state, std::string_view phase, std::string message,
                                             std::uint64_t retry_after = 0, bool retryable = false) {
    return XaiDeviceAuthorizationPollResult{std::move(state), std::string(phase), std::move(message), retry_after,
                                            retryable};
}

Result<std::unique_ptr<xai_device::XaiOAuthHttpClient>> http_client() {
    auto client = TRY(xai_device::ReqwestXaiOAuthHttpClient::create());
    return std::unique_ptr<xai_device::XaiOAuthHttpClient>(std::move(client));
}

}  // namespace

Result<XaiDeviceAuthorizationStartResult> start_xai_device_authorization(dispatcher::AppHandle& app,
                                                                         ProviderSetupServices& services) {
    const std::filesystem::path root = TRY(prepare_root());
    const ProviderAuthorityLease lease = TRY(capture(root));
    const ProviderSetupState& current = lease.state;
    if (!is_xai_pending(current)) return fail(std::string(XAI_START_BROWSER_FIRST));
    if (!current.credential_ref) return fail(std::string(XAI_REFERENCE_UNAVAILABLE));
    oauth::ProviderOAuthPendingSecret pending = TRY(oauth::load_provider_oauth_pending(*current.credential_ref));
    if (pending.provider != current.provider || pending.owner_account_id != lease.authority.account_id)
        return fail(std::string(XAI_OTHER_ACCOUNT));

    auto client = TRY(http_client());
    const xai_device::XaiDeviceCodeSession session = TRY(xai_device::request_xai_device_code(*client));
    const std::uint64_t expires =
        saturating_add(now_epoch_millis(), saturating_mul(session.expires_in_seconds, 1000));

    pending.token_url = session.discovery.token_endpoint;
    pending.expires_at_epoch_ms = expires;
    pending.oauth_flow = "device_code";
    pending.device_code = session.device_code;
    pending.device_interval_seconds = session.interval_seconds;
    TRY(oauth::store_provider_oauth_pending(*current.credential_ref, pending));

    // The browser road of this attempt is over; the attempt itself goes on.
    oauth::stop_oauth_callback_listener(pending.provider, pending.owner_account_id, pending.state);
    if (services.close_provider_oauth_window) services.close_provider_oauth_window(app);

    ProviderSetupState next = current;
    next.oauth_listener_ready = false;
    next.oauth_expires_at_epoch_ms = expires;
    next.oauth_error.reset();
    next.updated_at = now_rfc3339();
    const Receipt receipt = make_receipt("Start xAI Device Authorization", current.provider, PROVIDER_OAUTH_PENDING,
                                         "account_ref=" + lease.authority.owner_account_ref +
                                             "\nmethod=oauth-device-code\ndevice_code_storage=encrypted pending "
                                             "record\nraw_secrets_logged=false");
    const ProviderSetupState committed = TRY(commit(root, lease, next, receipt));

    XaiDeviceAuthorizationStartResult result;
    result.state = TRY(reply_with_error(root, lease, committed));
    result.device.attempt_id = pending.state;
    result.device.user_code = session.user_code;
    result.device.verification_uri = session.verification_uri;
    result.device.verification_uri_complete = session.verification_uri_complete;
    result.device.expires_at_epoch_ms = expires;
    result.device.interval_seconds = session.interval_seconds;
    return result;
}

Result<XaiDeviceAuthorizationPollResult> poll_xai_device_authorization() {
    const std::filesystem::path root = TRY(prepare_root());
    const ProviderAuthorityLease lease = TRY(capture(root));
    const ProviderSetupState& current = lease.state;
    if (!is_xai_pending(current)) {
        // A late or repeated poll after the attempt ended.
        AppState state = TRY(reload(root));
        if (current.status == PROVIDER_OAUTH_CONNECTED)
            return poll_result(std::move(state), "authorized", std::string(AUTHORIZED_MESSAGE));
        return poll_result(std::move(state), "failed", std::string(NOTHING_PENDING_MESSAGE));
    }
    if (!current.credential_ref) return fail(std::string(XAI_REFERENCE_UNAVAILABLE));
    const oauth::ProviderOAuthPendingSecret pending = TRY(oauth::load_provider_oauth_pending(*current.credential_ref));
    if (pending.oauth_flow != "device_code") return fail(std::string(XAI_DEVICE_NOT_STARTED));
    if (pending.provider != current.provider || pending.owner_account_id != lease.authority.account_id)
        return fail(std::string(XAI_OWNER_CHANGED_BEFORE_POLL));

    if (now_epoch_millis() >= pending.expires_at_epoch_ms) {
        AppState state = TRY(finish_xai_device_authorization_failure(root, lease, pending,
                                                                     std::string(EXPIRED_MESSAGE), "expired"));
        return poll_result(std::move(state), "expired", std::string(EXPIRED_MESSAGE));
    }

    // A token stored by an earlier poll whose commit failed finishes the
    // attempt without asking xAI again.
    const std::string token_ref =
        oauth::provider_oauth_token_id(pending.owner_account_id, pending.provider, pending.state);
    if (auto stored = oauth::load_and_validate_provider_oauth_token(token_ref)) {
        AppState state = TRY(complete_xai_device_authorization(root, lease, pending, *stored));
        return poll_result(std::move(state), "authorized", std::string(AUTHORIZED_MESSAGE));
    }

    if (blank(pending.device_code)) return fail(std::string(XAI_DEVICE_UNAVAILABLE));
    // Bounded again here: an attempt stored before the bound came in.
    const std::uint64_t interval =
        pending.device_interval_seconds
            ? std::clamp(*pending.device_interval_seconds, xai_device::MIN_DEVICE_INTERVAL_SECONDS,
                         xai_device::MAX_DEVICE_INTERVAL_SECONDS)
            : 5;
    auto client = TRY(http_client());
    xai_device::XaiDeviceCodeSession session;
    session.device_code = std::string(unicode::trim_whitespace(*pending.device_code));
    session.discovery.token_endpoint = pending.token_url;
    const xai_device::XaiDeviceTokenPoll polled = xai_device::poll_xai_device_token(*client, session, interval);

    if (const auto* granted = std::get_if<xai_device::XaiDeviceTokenPoll::Authorized>(&polled.outcome)) {
        ProviderAuthorityLease fresh;
        {
            auto guard = TRY(accounts::authority::transition());
            storage::Connection db = TRY(workspace::open_database(root));
            fresh = TRY(capture_provider_authority(db));
            TRY(assert_provider_authority_lease(db, lease));
        }
        AppState state = TRY(complete_xai_device_authorization(root, fresh, pending, granted->token));
        return poll_result(std::move(state), "authorized", std::string(AUTHORIZED_MESSAGE));
    }
    if (const auto* waiting = std::get_if<xai_device::XaiDeviceTokenPoll::Pending>(&polled.outcome)) {
        AppState state;
        {
            auto guard = TRY(accounts::authority::transition());
            storage::Connection db = TRY(workspace::open_database(root));
            TRY(assert_provider_authority_lease(db, lease));
            state = TRY(workspace::load_state(db, root));
        }
        return poll_result(std::move(state), waiting->slow_down ? "slow_down" : "pending",
                           std::string(waiting->slow_down ? SLOW_DOWN_MESSAGE : PENDING_MESSAGE),
                           waiting->interval_seconds, true);
    }

    const auto& failed = std::get<xai_device::XaiDeviceTokenPoll::Failed>(polled.outcome);
    std::string phase = "failed";
    std::string code = "failed";
    std::string message(FAILED_MESSAGE);
    if (failed.error == "expired_token" || failed.error == "device_code_timeout") {
        phase = code = "expired";
        message = EXPIRED_MESSAGE;
    } else if (failed.error == "access_denied") {
        phase = code = "denied";
        message = unicode::trim_whitespace(failed.error_description).empty()
                      ? std::string(DENIED_MESSAGE)
                      : "xAI denied this sign-in: " + oauth::sanitize_oauth_error_text(failed.error_description);
    } else if (failed.error == "refresh_token_missing") {
        code = "refresh_token_missing";
        message = NO_RENEWABLE_SESSION_MESSAGE;
    }
    AppState state = TRY(finish_xai_device_authorization_failure(root, lease, pending, message, code));
    return poll_result(std::move(state), phase, message);
}

Result<AppState> complete_xai_device_authorization(const std::filesystem::path& root,
                                                   const ProviderAuthorityLease& lease,
                                                   const oauth::ProviderOAuthPendingSecret& pending,
                                                   const json::Value& token) {
    const ProviderSetupState& current = lease.state;
    if (blank(current.credential_ref)) return fail(std::string(XAI_REFERENCE_UNAVAILABLE));
    if (*current.credential_ref !=
            oauth::provider_oauth_pending_id(pending.owner_account_id, pending.provider, pending.state) ||
        pending.provider != current.provider || pending.owner_account_id != lease.authority.account_id)
        return fail(std::string(XAI_OWNER_CHANGED_BEFORE_COMPLETION));

    const std::string token_ref =
        oauth::provider_oauth_token_id(pending.owner_account_id, pending.provider, pending.state);
    const json::Value payload = TRY(oauth::bind_provider_oauth_token(pending, token));
    ProviderSetupState next = TRY(oauth::provider_state_after_verified_token(
        current, token_ref,
        [&payload](std::string_view ref) { return oauth::store_and_verify_provider_oauth_token(ref, payload); }));
    next.oauth_auth_url.reset();
    next.oauth_error.reset();
    next.oauth_listener_ready = false;
    next.oauth_expires_at_epoch_ms.reset();
    const Receipt receipt = make_receipt(
        "Complete xAI Device Authorization", current.provider, PROVIDER_OAUTH_CONNECTED,
        "account_ref=" + lease.authority.owner_account_ref +
            "\nmethod=oauth-device-code\nsecret_storage=encrypted workspace database\ncipher_key_storage=os "
            "credential store\ntoken_ref=" + token_ref +
            "\nassistant_available=true\nrefresh_token_required=true\nraw_secrets_logged=false");
    const ProviderSetupState committed = TRY(commit(root, lease, next, receipt));

    std::vector<std::string> warnings;
    auto note = [&warnings](const Result<void>& step) {
        if (!step) warnings.push_back(step.error());
    };
    note(oauth::delete_provider_oauth_pending(*current.credential_ref));
    note(oauth::delete_provider_oauth_callback(pending));
    oauth::stop_oauth_callback_listener(pending.provider, pending.owner_account_id, pending.state);
    if (!blank(pending.previous_credential_ref) && *pending.previous_credential_ref != token_ref)
        note(oauth::delete_provider_oauth_token(*pending.previous_credential_ref));

    std::optional<std::string> notice;
    if (!warnings.empty())
        notice = "xAI is connected, but account-scoped cleanup needs attention in " + std::to_string(warnings.size()) +
                 " step(s).";
    return reply_with_error(root, lease, committed, notice);
}

Result<AppState> finish_xai_device_authorization_failure(const std::filesystem::path& root,
                                                         const ProviderAuthorityLease& lease,
                                                         const oauth::ProviderOAuthPendingSecret& pending,
                                                         const std::string& message, const std::string& code) {
    ProviderSetupState next = TRY(provider_state_after_oauth_cancel(lease.state, pending, lease.authority.account_id));
    if (next.status == PROVIDER_OAUTH_CONNECTED)
        next.oauth_error = message;
    else
        next = oauth::provider_oauth_error_state(next, message, true);
    const Receipt receipt =
        make_receipt("Finish xAI Device Authorization", lease.state.provider, code,
                     "account_ref=" + lease.authority.owner_account_ref +
                         "\nmethod=oauth-device-code\nraw_secrets_logged=false");
    const ProviderSetupState committed = TRY(commit(root, lease, next, receipt));

    std::optional<std::string> notice;
    if (auto removed = oauth::invalidate_pending_provider_oauth_attempt(lease.state); !removed)
        notice = "Pending xAI authorization cleanup needs attention: " + removed.error();
    return reply_with_error(root, lease, committed, notice);
}

Result<AppState> cancel_xai_device_authorization(dispatcher::AppHandle& app, ProviderSetupServices& services,
                                                 const XaiDeviceAuthorizationCancelInput& input) {
    const std::filesystem::path root = TRY(prepare_root());
    const std::string attempt(unicode::trim_whitespace(input.attempt_id));
    if (attempt.empty()) return fail(std::string(XAI_ATTEMPT_UNAVAILABLE));
    const ProviderAuthorityLease lease = TRY(capture(root));
    const ProviderSetupState& current = lease.state;
    if (!is_xai_provider(current.provider)) return fail(std::string(XAI_NOT_ACTIVE));

    if (current.status == PROVIDER_OAUTH_CONNECTED && current.credential_ref &&
        *current.credential_ref == oauth::provider_oauth_token_id(lease.authority.account_id, current.provider, attempt))
        return disconnect_provider(app, services);
    if (current.status == PROVIDER_OAUTH_PENDING) {
        if (!current.credential_ref) return fail(std::string(XAI_REFERENCE_UNAVAILABLE));
        const oauth::ProviderOAuthPendingSecret pending =
            TRY(oauth::load_provider_oauth_pending(*current.credential_ref));
        if (pending.oauth_flow != "device_code" || pending.state != attempt)
            return fail(std::string(XAI_ATTEMPT_CHANGED));
        return oauth::cancel_provider_oauth(app);
    }
    return reload(root);
}

dispatcher::CommandTable xai_device_command_table() {
    using dispatcher::app;
    using dispatcher::arg;
    using dispatcher::command;
    using dispatcher::on_blocking_pool;
    using dispatcher::on_lane;
    namespace lanes = dispatcher::lanes;
    using dispatcher::state;
    dispatcher::CommandTable table;
    table.push_back(command<&start_xai_device_authorization>("start_xai_device_authorization",
                                                             on_lane(lanes::PROVIDER_SETUP), app(),
                                                             state<ProviderSetupServices>("services")));
    table.push_back(command<&poll_xai_device_authorization>("poll_xai_device_authorization", on_blocking_pool));
    table.push_back(command<&cancel_xai_device_authorization>(
        "cancel_xai_device_authorization", on_blocking_pool, app(), state<ProviderSetupServices>("services"),
        arg<XaiDeviceAuthorizationCancelInput>("input")));
    return table;
}

}  // namespace talix::providers
