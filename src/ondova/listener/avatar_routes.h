// The paired phone's avatar pictures: JPEGs kept per signed-in account under
// a content address, "avatar." and the first 12 lower-case hexadecimal
// characters of their SHA-256, so a picture used in many places is stored
// once. One signed POST route both stores a picture (an upload) and hands
// one back (a fetch, "messageType" "avatarAssetRequest"). Runs on the
// connection's thread under the account transition lock, on its own
// database connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ondova/listener/http_reply.h"
#include "ondova/listener/http_request.h"

namespace talix::ondova::listener {

inline constexpr std::string_view AVATAR_PATH_PREFIX = "/v1/continuity/asset/avatar/";
inline constexpr std::size_t MAX_AVATAR_BYTES = 2'097'152;
inline constexpr std::size_t MAX_AVATAR_BASE64_CHARS = 2'796'204;

// "avatar." followed by exactly 12 characters out of 0-9 and a-f.
[[nodiscard]] bool is_avatar_ref(std::string_view ref);

// The member `name` or its `alias`, whichever is a JSON string; both strings
// must be equal. Errors name the pair ("conflicting ref/reference") or the
// member ("ref is required").
[[nodiscard]] Result<std::string> avatar_wire_string(const json::Value& body, std::string_view name,
                                                     std::string_view alias);

// The JPEG an upload body carries, checked before anything is written:
// its base64 text within the cap, canonical, decoded within 2 MiB, starting
// FF D8 FF and hashing to `ref`.
[[nodiscard]] Result<std::string> avatar_upload_bytes(const json::Value& body, std::string_view ref);

// The entry the route table calls for a POST under the avatar prefix.
[[nodiscard]] Result<RouteReply> route_ondova_continuity_avatar_asset_request(const HttpRequest& request,
                                                                              std::string_view path);

}  // namespace talix::ondova::listener
