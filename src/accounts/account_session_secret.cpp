#include "accounts/account_session_secret.h"

#include <atomic>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"
#include "keyring/credential_store.h"
#include "net/kept_connections.h"
#include "common/ids.h"
#include "user_profiles/active_workspace.h"

namespace talix::accounts::session {

namespace {

constexpr std::string_view KEY_ACCOUNT_ID = "accountId";
constexpr std::string_view KEY_ACCESS_TOKEN = "accessToken";
constexpr std::string_view KEY_REFRESH_TOKEN = "refreshToken";
constexpr std::string_view KEY_TOKEN_TYPE = "tokenType";
constexpr std::string_view KEY_EXPIRES_AT = "expiresAt";
constexpr std::string_view KEY_REFRESH_EXPIRES_AT = "refreshExpiresAt";

constexpr std::array<std::string_view, 6> RECORD_KEYS = {KEY_ACCOUNT_ID, KEY_ACCESS_TOKEN,   KEY_REFRESH_TOKEN,
                                                         KEY_TOKEN_TYPE, KEY_EXPIRES_AT, KEY_REFRESH_EXPIRES_AT};

constexpr std::string_view INITIALIZE_FAILED = "Unable to initialize OS credential store: ";
constexpr std::string_view OPEN_FAILED = "Unable to open OS credential store: ";
constexpr std::string_view SAVE_FAILED = "Unable to save account session in OS credential store: ";
constexpr std::string_view LOAD_FAILED = "Unable to load account session from OS credential store: ";
constexpr std::string_view PARSE_FAILED = "Unable to parse account session: ";
constexpr std::string_view DELETE_LABEL = "Unable to delete account session from OS credential store";

// Wipes every string (and member name) held in a parsed or built value before
// it is freed: a session's JSON carries tokens, and nlohmann's strings are not
// SecretStrings. Iterative, so any nesting depth is fine.
template <class J>
void wipe_strings(J& root) {
    std::vector<J*> pending{&root};
    while (!pending.empty()) {
        J* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            secure_wipe(value->template get_ref<std::string&>());
        } else if (value->is_object() || value->is_array()) {
            for (auto& child : *value) pending.push_back(&child);
        }
    }
}

template <class J>
class WipeOnExit {
public:
    explicit WipeOnExit(J& value) : m_value(value) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe_strings(m_value); }

private:
    J& m_value;
};

// A JSON integer in the signed 64-bit range (the strict reader keeps
// non-negative literals unsigned, so both kinds count).
std::optional<std::int64_t> as_int64(const json::Value& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// The string member of an object, moved out (the value is wiped afterwards).
Result<std::string> take_string(json::Value& object, std::string_view key) {
    const auto member = object.find(key);
    if (!member->is_string()) return fail(fmt::format("key {} is not a string", key));
    return std::move(member->get_ref<std::string&>());
}

Result<SecretString> take_secret(json::Value& object, std::string_view key) {
    auto text = TRY(take_string(object, key));
    return SecretString(std::move(text));  // wipes `text`
}

// Lifetime in seconds from a response member: a JSON integer fitting signed
// 64 bits (negative included), otherwise the default.
std::int64_t lifetime_seconds(const nlohmann::json& response, std::string_view key, std::int64_t fallback) {
    if (!response.is_object()) return fallback;
    const auto member = response.find(key);
    if (member == response.end()) return fallback;
    return as_int64(*member).value_or(fallback);
}

// RFC 3339 text of the current time plus `lifetime` seconds. The clock counts
// nanoseconds in 64 bits, so expiries beyond about ±292 years of 1970 have no
// time point; they fail instead of wrapping.
Result<std::string> expiry_after(std::int64_t lifetime) {
    using namespace std::chrono;
    const std::int64_t now_seconds = floor<seconds>(system_clock::now()).time_since_epoch().count();
    std::int64_t expiry = 0;
    if (__builtin_add_overflow(now_seconds, lifetime, &expiry)) return fail(std::string(LIFETIME_OUT_OF_RANGE));
    constexpr std::int64_t MAX_SECONDS = duration_cast<seconds>(system_clock::duration::max()).count();
    constexpr std::int64_t MIN_SECONDS = duration_cast<seconds>(system_clock::duration::min()).count();
    if (expiry > MAX_SECONDS || expiry < MIN_SECONDS) return fail(std::string(LIFETIME_OUT_OF_RANGE));
    return rfc3339_from(system_clock::time_point(duration_cast<system_clock::duration>(seconds(expiry))));
}

bool is_blank(const SecretString& text) { return unicode::trim_whitespace(text.reveal()).empty(); }

Result<keyring::linux::Entry> open_entry() {
    if (auto initialized = keyring::initialize(); !initialized) {
        return fail(fmt::format("{}{}", INITIALIZE_FAILED, initialized.error().text()));
    }
    auto entry = keyring::linux::Entry::create(ACCOUNT_SESSION_SERVICE, account_session_credential_id());
    if (!entry) return fail(fmt::format("{}{}", OPEN_FAILED, entry.error().text()));
    return std::move(*entry);
}

// Reads the current record; a missing one is none when `missing_is_none`,
// otherwise the load error.
// Serialises the writes of the record in this process, so a refresh that
// replaces the record only if it is still the one it refreshed cannot put a
// record back after a sign-out deleted it. Taken last: nothing else is locked
// while it is held.
std::mutex& record_write_mutex() {
    static std::mutex mutex;
    return mutex;
}

Result<std::optional<AccountSessionSecret>> load_stored(bool missing_is_none) {
    auto entry = TRY(open_entry());
    auto stored = entry.get_password();
    if (!stored) {
        if (missing_is_none && stored.error().is_no_entry()) return std::nullopt;
        return fail(fmt::format("{}{}", LOAD_FAILED, stored.error().text()));
    }
    auto session = account_session_from_json(stored->reveal());
    if (!session) return fail(fmt::format("{}{}", PARSE_FAILED, session.error()));
    return std::optional<AccountSessionSecret>(std::move(*session));
}

}  // namespace

AccountSessionSecret AccountSessionSecret::clone() const {
    return AccountSessionSecret{account_id,  access_token.clone(), refresh_token.clone(),
                                token_type, expires_at,           refresh_expires_at};
}

bool operator==(const AccountSessionSecret& a, const AccountSessionSecret& b) {
    return a.account_id == b.account_id && a.access_token.reveal() == b.access_token.reveal() &&
           a.refresh_token.reveal() == b.refresh_token.reveal() && a.token_type == b.token_type &&
           a.expires_at == b.expires_at && a.refresh_expires_at == b.refresh_expires_at;
}

std::string account_session_credential_id_for(std::optional<std::string_view> profile_id) {
    if (!profile_id || *profile_id == "default") return std::string(ACCOUNT_SESSION_CREDENTIAL_ID);
    return fmt::format("{}:{}", ACCOUNT_SESSION_CREDENTIAL_ID, *profile_id);
}

std::string account_session_credential_id() {
    const auto profile = user_profiles::active_profile_id();
    return account_session_credential_id_for(profile ? std::optional<std::string_view>(*profile) : std::nullopt);
}

Result<SecretString> account_session_to_json(const AccountSessionSecret& session) {
    json::Ordered record = json::Ordered::object();
    WipeOnExit wipe(record);
    record[std::string(KEY_ACCOUNT_ID)] = session.account_id;
    // Built in place on the heap, so no stray temporary copy of a token is left.
    record[std::string(KEY_ACCESS_TOKEN)] = json::Ordered(session.access_token.reveal());
    record[std::string(KEY_REFRESH_TOKEN)] = json::Ordered(session.refresh_token.reveal());
    record[std::string(KEY_TOKEN_TYPE)] = session.token_type;
    record[std::string(KEY_EXPIRES_AT)] = session.expires_at;
    record[std::string(KEY_REFRESH_EXPIRES_AT)] = session.refresh_expires_at;
    auto text = TRY(json::write_compact(record));
    return SecretString(std::move(text));
}

Result<AccountSessionSecret> account_session_from_json(std::string_view text) {
    auto parsed = json::parse_strict_detailed(text);
    if (!parsed) return fail(json::error_sentence(parsed.error()));
    json::Value& root = *parsed;
    WipeOnExit wipe(root);
    if (!root.is_object()) return fail("account session is not a JSON object");
    for (const auto key : RECORD_KEYS) {
        if (root.find(key) == root.end()) return fail(fmt::format("missing key {}", key));
    }
    AccountSessionSecret session;
    const auto account_id = as_int64(*root.find(KEY_ACCOUNT_ID));
    if (!account_id) return fail(fmt::format("key {} is not a signed 64-bit integer", KEY_ACCOUNT_ID));
    session.account_id = *account_id;
    session.access_token = TRY(take_secret(root, KEY_ACCESS_TOKEN));
    session.refresh_token = TRY(take_secret(root, KEY_REFRESH_TOKEN));
    session.token_type = TRY(take_string(root, KEY_TOKEN_TYPE));
    session.expires_at = TRY(take_string(root, KEY_EXPIRES_AT));
    session.refresh_expires_at = TRY(take_string(root, KEY_REFRESH_EXPIRES_AT));
    return session;
}

Result<AccountSessionSecret> account_session_from_login(const nlohmann::json& response, std::int64_t account_id,
                                                        SecretString access_token) {
    auto refresh_text = TRY(required_string(response, "refresh_token"));
    SecretString refresh_token(std::move(refresh_text));

    std::string token_type(DEFAULT_TOKEN_TYPE);
    if (response.is_object()) {
        const auto member = response.find("token_type");
        if (member != response.end() && member->is_string()) token_type = member->get<std::string>();
    }

    const auto access_lifetime = lifetime_seconds(response, "expires_in", DEFAULT_ACCESS_LIFETIME_SECONDS);
    const auto refresh_lifetime =
        lifetime_seconds(response, "refresh_expires_in", DEFAULT_REFRESH_LIFETIME_SECONDS);
    auto expires_at = TRY(expiry_after(access_lifetime));
    auto refresh_expires_at = TRY(expiry_after(refresh_lifetime));  // reads the clock again

    return AccountSessionSecret{account_id,           std::move(access_token), std::move(refresh_token),
                                std::move(token_type), std::move(expires_at),   std::move(refresh_expires_at)};
}

namespace {
// Moves whenever this process writes or removes the stored session, so a
// check that remembered an earlier read knows to read again.
std::atomic<std::uint64_t> stored_session_generation{0};
}  // namespace

std::uint64_t account_session_generation() noexcept { return stored_session_generation.load(); }

Result<void> store_account_session(const AccountSessionSecret& session) {
    std::lock_guard lock(record_write_mutex());
    stored_session_generation.fetch_add(1);
    // A sign-in or an account switch: no connection opened before it
    // carries a request after it.
    net::KeptConnections::shared().drop_all();
    auto entry = TRY(open_entry());
    const auto text = TRY(account_session_to_json(session));
    if (auto written = entry.set_password(text.reveal()); !written) {
        return fail(fmt::format("{}{}", SAVE_FAILED, written.error().text()));
    }
    return {};
}

Result<AccountSessionSecret> load_account_session() {
    auto session = TRY(load_stored(false));
    return std::move(*session);  // never none: a missing record failed above
}

Result<std::optional<AccountSessionSecret>> load_account_session_optional() { return load_stored(true); }

Result<void> delete_account_session() {
    std::lock_guard lock(record_write_mutex());
    stored_session_generation.fetch_add(1);
    net::KeptConnections::shared().drop_all();
    auto entry = TRY(open_entry());
    return keyring::delete_keyring_entry(entry, DELETE_LABEL);
}

Result<bool> replace_account_session_if_unchanged(const AccountSessionSecret& expected,
                                                  const AccountSessionSecret& replacement) {
    std::lock_guard lock(record_write_mutex());
    auto entry = TRY(open_entry());
    auto current = entry.get_password();
    if (!current) {
        if (current.error().is_no_entry()) return false;
        return fail(fmt::format("{}{}", LOAD_FAILED, current.error().text()));
    }
    auto stored = account_session_from_json(current->reveal());
    if (!stored) return fail(fmt::format("{}{}", PARSE_FAILED, stored.error()));
    if (!(*stored == expected)) return false;
    const auto text = TRY(account_session_to_json(replacement));
    // The record just read is the one replaced: no second look for it.
    if (auto written = entry.replace_password(current->reveal(), text.reveal()); !written) {
        return fail(fmt::format("{}{}", SAVE_FAILED, written.error().text()));
    }
    return true;
}

Result<std::optional<AccountSessionSecret>> load_previous_account_session(const AccountStateFacts& state) {
    auto stored = TRY(load_account_session_optional());
    if (state.signed_in) {
        if (!state.account_id || *state.account_id <= 0) return fail(std::string(PREVIOUS_NO_ACCOUNT_ID));
        if (!stored) return fail(std::string(PREVIOUS_UNAVAILABLE));
        if (stored->account_id == *state.account_id && !is_blank(stored->access_token) &&
            !is_blank(stored->refresh_token)) {
            return stored;
        }
        return fail(std::string(PREVIOUS_MISMATCH));
    }
    if (!stored) return std::nullopt;
    if (stored->account_id > 0 && !is_blank(stored->access_token)) return stored;
    return fail(std::string(PREVIOUS_INCOMPLETE));
}

Result<std::optional<AccountSessionSecret>> load_replaced_account_session(const AccountStateFacts& state) {
    auto previous = load_previous_account_session(state);
    if (previous || !state.signed_in) return previous;
    const std::string& error = previous.error();
    const bool out_of_step = error == PREVIOUS_UNAVAILABLE || error == PREVIOUS_MISMATCH ||
                             error == PREVIOUS_NO_ACCOUNT_ID || error.starts_with(PARSE_FAILED);
    if (!out_of_step) return previous;
    auto stored = load_stored(true);
    if (!stored) {
        if (stored.error().starts_with(PARSE_FAILED)) return std::nullopt;
        return fail(std::move(stored).error());
    }
    if (*stored && (*stored)->account_id > 0 && !is_blank((*stored)->access_token)) return stored;
    return std::nullopt;
}

Result<void> validate_account_session_binding(std::int64_t session_account_id, const AccountStateFacts& state,
                                              std::string_view expected_owner_account_ref) {
    if (!state.account_id || *state.account_id <= 0) return fail(std::string(BINDING_NO_ACCOUNT_ID));
    const std::string owner_account_ref = fmt::format("account.{}", *state.account_id);
    const bool bound = state.signed_in && state.session_credential_id &&
                       *state.session_credential_id == account_session_credential_id() &&
                       session_account_id == *state.account_id && owner_account_ref == expected_owner_account_ref;
    if (!bound) return fail(std::string(BINDING_CHANGED));
    return {};
}

}  // namespace talix::accounts::session
