// The post-login abort: a sign-in that fails after the account service
// issued a session stages that session for revocation, queues it, wakes the
// retry worker and builds the failure text for the user, with every token
// replaced by "[redacted]". Neither call contacts the service. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/secret.h"

namespace talix::session_cleanup {

inline constexpr std::string_view CLEANUP_ATTENTION = " New server session cleanup requires attention: ";
inline constexpr std::string_view UNBOUND_DATABASE_UNAVAILABLE = "unbound_account_session_cleanup_database_unavailable";

// A session of a known account. When the sign-in reply carries a usable
// refresh token, the whole session is staged and escrowed (with its backup),
// so the worker can still hand it to a refreshed successor once the access
// token has expired; otherwise the access token alone.
std::string compose_post_login_abort(const std::filesystem::path& root, std::int64_t account_id,
                                     const SecretString& access_token, std::string_view failure,
                                     const json::Value& sign_in_reply = json::Value());

// A session whose account is not known: staged and escrowed as an unbound
// cleanup with the reply's refresh token, if any.
std::string compose_unbound_post_login_abort(const std::filesystem::path& root, const json::Value& sign_in_reply,
                                             const SecretString& access_token, std::string_view failure);

}  // namespace talix::session_cleanup
