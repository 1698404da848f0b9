// AccountServiceStandin: a loopback HTTPS peer that plays the Corvantis
// account service's session calls (sign-in, refresh, sign-out and the
// session probe), its continuity doorbell route and its account transfer
// routes (approval key, prepare, confirm with an Ed25519-signed approval,
// status, cancel, complete) for tests. It issues unique tokens, rotates them on refresh,
// keeps a ledger of every session it issued with its state, and can be told
// to answer the next request of a route with a scripted failure. The test
// that owns it creates and destroys it; every accessor may be called from any
// thread (requests are served on the server's connection threads).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/http_server.h"

namespace talix::test {

class AccountServiceStandin {
public:
    enum class Route {
        login, refresh, logout, probe, doorbell, voice_roster, voice_tts, voice_stt,
        // The transfer routes under TRANSFERS_PATH.
        transfer_public_key, transfer_prepare, transfer_confirm, transfer_status, transfer_cancel,
        transfer_complete,
    };

    // One scripted answer, used once by the next request of its route.
    struct Fault {
        enum class Kind {
            reply,                 // answer with `status` and `body` as given (on the doorbell route,
                               // DOORBELL_ID_MARK in the body becomes the request's doorbell id)
            redirect,              // 302 to another path of this server, empty body
            different_account,     // a refresh that names another account id
            missing_access_token,  // a refresh reply without access_token
            delay,                 // wait `delay`, then answer normally
            reset,                 // drop the connection without a reply
            oversize,              // a 200 whose body of `bytes` bytes is streamed, never held whole
            trickle,               // a 200 whose chunked body gains one byte every `delay`, without end
        };
        Kind kind = Kind::reply;
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
        std::size_t bytes = 0;         // oversize: the body's length
        bool announce_length = false;  // oversize: framed by Content-Length instead of chunked

        // 401 whose body is {"ok":false,"error":{"code":code,"message":message}}.
        static Fault unauthorized(std::string code, std::string message = "Session refused.");
        // 200 whose body is {"ok":false,"error":error}.
        static Fault ok_false(std::string error);
        // `status` with a body that is not JSON.
        static Fault non_json(int status);
        // `status` with exactly `body`.
        static Fault answer(int status, std::string body);
        static Fault redirect();
        static Fault different_account();
        static Fault missing_access_token();
        static Fault delay_by(std::chrono::milliseconds duration);
        static Fault reset();
        static Fault oversize(std::size_t bytes, bool announce_length);
        static Fault trickle(std::chrono::milliseconds interval);
    };

    enum class SessionState {
        live,     // accepted by every call
        rotated,  // replaced by a refresh; its tokens no longer work
        revoked,  // signed out
    };

    struct Session {
        std::int64_t account_id = 0;
        std::string access_token;
        std::string refresh_token;
        SessionState state = SessionState::live;
        bool access_expired = false;  // the access token is refused as expired
    };

    // What one doorbell request carried, recorded on arrival.
    struct DoorbellRequest {
        std::string authorization;
        std::string idempotency_key;
        std::string content_type;
        std::string user_agent;
        std::string body;
        std::chrono::steady_clock::time_point arrived;
    };

    // What one transfer request carried, recorded on arrival (before any
    // scripted fault), so tests can check headers and exact body bytes.
    struct TransferRequest {
        Route route = Route::transfer_status;
        std::string method;
        std::string path;
        std::optional<std::string> authorization;
        std::optional<std::string> approval;  // X-Account-Transfer-Approval
        std::optional<std::string> content_type;
        std::optional<std::string> user_agent;
        std::string body;
    };

    // One transfer in the service's ledger. `status` runs "pending" (after
    // prepare), "both_confirmed" (after the destination's confirm; a confirm
    // may be repeated and issues a fresh approval), "completed" or
    // "cancelled". Times are RFC 3339 UTC texts; empty when not set.
    struct Transfer {
        std::string transfer_id;
        std::int64_t source_account_id = 0;
        std::int64_t destination_account_id = 0;
        std::string device_id;
        std::string preview_hash;
        std::string status;
        std::string expires_at;
        std::string approval_expires_at;
        std::string completed_at;
        std::string retention_until;
        std::string receipt_hash;
        std::vector<std::string> approvals;  // every approval token issued, oldest first
        std::size_t confirmations = 0;
        std::size_t completions = 0;
    };

    // What one voice relay request carried, recorded on arrival.
    struct VoiceRequest {
        std::string path;
        std::string authorization;
        std::string content_type;
        std::string body;
    };
    // The voice relay routes answer a live session's token: the roster
    // document set with set_voice_roster, speech as VOICE_AUDIO (or the bytes
    // set with set_voice_audio) in
    // "audio/mpeg", and {"text":VOICE_TRANSCRIPT,"language_code":"en"}.
    static constexpr std::string_view VOICE_PATH = "/api/v1/ondova/voice";
    static constexpr std::string_view VOICE_AUDIO = "ID3 relay speech";
    static constexpr std::string_view VOICE_TRANSCRIPT = "relay transcript";

    static constexpr std::string_view DOORBELL_PATH = "/api/v1/ondova/continuity-doorbells";
    static constexpr std::string_view DOORBELL_ID_MARK = "{{client_doorbell_id}}";

    static constexpr std::string_view TRANSFERS_PATH = "/api/v1/account/transfers/";
    static constexpr std::string_view APPROVAL_AUDIENCE = "talix-account-transfer";

    // The path the redirect fault points to.
    static constexpr std::string_view REDIRECT_TARGET = "/moved-elsewhere";

    // Starts the HTTPS server with one account: `email` / `password`, id
    // `account_id`.
    [[nodiscard]] static Result<std::unique_ptr<AccountServiceStandin>> start(std::string email = "ada@example.com",
                                                                            std::string password = "correct horse battery",
                                                                            std::int64_t account_id = 7);
    ~AccountServiceStandin();

    // "https://127.0.0.1:<port>", the base address to give the client.
    std::string base_url() const;
    const std::filesystem::path& ca_file() const;
    HttpServer& server() { return *m_server; }

    void add_account(std::string email, std::string password, std::int64_t account_id);

    // Queues `fault` for the next request of `route`.
    void fail_next(Route route, Fault fault);

    // The access lifetime (expires_in, seconds) of the sessions issued from
    // now on; 900 unless set.
    void set_access_lifetime(std::int64_t seconds);
    // While on, every refresh is answered 401 "Refresh token is invalid or
    // expired." (a refresh token the service no longer honours).
    void refuse_refreshes(bool refuse);

    // Issues a live session as a sign-in would, without a request.
    Session issue_session(std::int64_t account_id);
    // Makes the service refuse the access token as expired (401
    // expired_mobile_token on sign-out, 401 on the probe).
    void expire_access_token(const std::string& access_token);
    // Revokes the session of this access token, as a sign-out elsewhere would.
    void revoke(const std::string& access_token);

    // The ledger: every session issued, oldest first.
    std::vector<Session> sessions() const;
    std::optional<Session> session_by_access_token(const std::string& access_token) const;
    std::size_t live_session_count() const;
    // Every access and refresh token ever issued (for checks that no token
    // leaked into a text).
    std::vector<std::string> issued_tokens() const;
    // Requests that reached REDIRECT_TARGET.
    std::size_t redirect_target_hits() const;
    // Requests of `route` received so far (counted on arrival, before any
    // scripted delay), so a test can tell that a call is in flight.
    std::size_t requests(Route route) const;
    // Every doorbell request so far, oldest first.
    std::vector<DoorbellRequest> doorbell_requests() const;
    std::vector<VoiceRequest> voice_requests() const;
    void set_voice_roster(std::string document);
    // The speech bytes the speech route answers from now on.
    void set_voice_audio(std::string audio);
    // ---- account transfers
    // The transfer routes check the bearer session, the account's password,
    // the device id and preview hash given at prepare, and answer refusals
    // with the service's error codes ("transfer_not_found",
    // "transfer_wrong_account", "transfer_reauthentication_failed",
    // "transfer_preview_mismatch", "transfer_device_mismatch",
    // "transfer_same_account", "transfer_pending_limit",
    // "transfer_not_pending", "transfer_not_confirmed",
    // "transfer_state_changed", "invalid_transfer_approval",
    // "invalid_receipt_hash", "invalid_transfer_request",
    // "invalid_mobile_session"). Scripted faults (fail_next) work on every
    // transfer route.

    // The approval key's 32 public bytes, base64url without padding, as the
    // public-key route serves it.
    std::string approval_public_key() const;
    // `payload` (a JSON text, sent as is) signed with the approval key under
    // the header {"alg":"EdDSA","typ":"JWT"}: for tests that need a correctly
    // signed token with chosen claims, e.g. answered through
    // fail_next(Route::transfer_confirm, Fault::answer(200, ...)).
    std::string sign_approval(std::string_view payload) const;
    // Lifetime of approvals ("exp" = now + seconds); 600 unless set.
    void set_approval_lifetime(std::int64_t seconds);
    // The ledger of transfers, oldest first, and one by id.
    std::vector<Transfer> transfers() const;
    std::optional<Transfer> transfer(const std::string& transfer_id) const;
    // Sets a transfer's status word as the service would report it.
    void set_transfer_status(const std::string& transfer_id, std::string status);
    // Every transfer request so far, oldest first.
    std::vector<TransferRequest> transfer_requests() const;

    // A valid receipt for the doorbell id `id`, as the route answers by default.
    static std::string receipt_for(std::string_view id, bool duplicate = false);
    // Body bytes the last oversize or trickle reply put on the wire before
    // the client went away (or the whole body, when it read everything).
    std::size_t streamed_bytes() const;

private:
    AccountServiceStandin() = default;
    void handle(HttpExchange& exchange);
    std::optional<Fault> next_fault(Route route);
    Session issue_locked(std::int64_t account_id);
    HttpResponse login(const HttpRequest& request);
    HttpResponse refresh(const HttpRequest& request, bool different_account, bool drop_access_token);
    HttpResponse logout(const HttpRequest& request);
    HttpResponse probe(const HttpRequest& request);
    HttpResponse doorbell(const HttpRequest& request);
    HttpResponse voice(Route route, const HttpRequest& request);
    Session* find_by_access_locked(const std::string& token);
    HttpResponse transfer_route(Route route, const HttpRequest& request, const std::string& transfer_id);
    HttpResponse transfer_prepare(const HttpRequest& request, const Session& session);
    HttpResponse transfer_confirm(const HttpRequest& request, const Session& session, Transfer& transfer);
    HttpResponse transfer_complete(const HttpRequest& request, const Session& session, Transfer& transfer);
    std::string issue_approval_locked(Transfer& transfer);
    const std::string* password_of_locked(std::int64_t account_id) const;
    void stream(HttpExchange& exchange, const Fault& fault);

    struct Account {
        std::string password;
        std::int64_t id = 0;
    };

    mutable std::mutex m_mutex;
    std::map<std::string, Account> m_accounts;  // by e-mail
    std::vector<Session> m_sessions;
    std::map<Route, std::deque<Fault>> m_faults;
    std::size_t m_redirect_hits = 0;
    std::map<Route, std::size_t> m_requests;
    std::size_t m_streamed_bytes = 0;
    std::vector<DoorbellRequest> m_doorbell_requests;
    std::set<std::string> m_doorbell_ids;
    std::vector<VoiceRequest> m_voice_requests;
    std::string m_voice_audio = std::string(VOICE_AUDIO);
    std::string m_voice_roster = R"({"tier":"Plus","voices":[{"id":"v-velmarr","name":"Velmarr"}]})";
    std::vector<Transfer> m_transfers;
    std::vector<TransferRequest> m_transfer_requests;
    std::array<std::uint8_t, 64> m_approval_secret{};  // Ed25519 secret key (seed and public key)
    std::array<std::uint8_t, 32> m_approval_public{};
    std::int64_t m_approval_lifetime = 600;
    std::uint64_t m_counter = 0;
    std::int64_t m_access_lifetime = 900;
    bool m_refuse_refreshes = false;
    std::unique_ptr<HttpServer> m_server;
};

}  // namespace talix::test
