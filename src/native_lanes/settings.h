// The stored route of each account's two model lanes ("TALIX Node" and
// "Zurirorer") in the shared workspace database: the two lane tables, their
// creation and route migration, reading a lane with its defaults, the
// validated save, and the normalisation of provider ids and route kinds.
// Plain functions on the caller's connection and thread; they take no lock
// and leave the account check to their callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "native_lanes/schema.h"

namespace talix::storage {
class Connection;
}

namespace talix::native_lanes {

enum class NativeLane { node, zurirorer };

const dispatcher::EnumTable& enum_table(const NativeLane*);
void to_json(json::Ordered& out, NativeLane lane);
void from_json(const json::Value& value, NativeLane& out);

// "node" / "zurirorer".
[[nodiscard]] std::string_view lane_text(NativeLane lane);
// "TALIX Node" / "Zurirorer": how messages name a lane.
[[nodiscard]] std::string_view lane_display_name(NativeLane lane);

inline constexpr std::string_view INHERIT = "inherit";
inline constexpr std::string_view ROUTE_FOLLOW_CORE = "follow_core";
inline constexpr std::string_view ROUTE_RUNTIME = "runtime";
inline constexpr std::string_view ROUTE_OAUTH = "oauth";
inline constexpr std::string_view ROUTE_API_KEY = "api_key";

struct NativeLaneSettings {
    NativeLane lane = NativeLane::node;
    std::string provider_id;
    std::string model_id;
    std::string route_kind;
    std::string updated_at;

    friend bool operator==(const NativeLaneSettings&, const NativeLaneSettings&) = default;
};

// Keys lane, providerId, modelId, routeKind, updatedAt.
void to_json(json::Ordered& out, const NativeLaneSettings& settings);

struct NativeLaneSettingsUpdate {
    NativeLane lane = NativeLane::node;
    std::string provider_id;
    std::string model_id;
    std::optional<std::string> route_kind;
    bool allow_custom_model = false;
};

const dispatcher::RecordTable& record_table(const NativeLaneSettingsUpdate*);
void from_json(const json::Value& value, NativeLaneSettingsUpdate& out);

// "inherit" for blank text or any casing of "inherit"; the two runtime ids
// exactly; else the vault's execution provider ("openai", "openrouter",
// "grok"); anything else is refused with a sentence naming the trimmed text.
[[nodiscard]] Result<std::string> normalize_provider_id(std::string_view raw);

// "follow_core" for inherit, "runtime" for the runtime ids whatever was
// asked; otherwise the trimmed "oauth" or "api_key", the empty route for
// none or blank, and a sentence for anything else.
[[nodiscard]] Result<std::string> normalize_route_kind(std::string_view provider_id,
                                                       const std::optional<std::string>& requested);

// The lane's stored choice, or the default (inherit, no model, follow_core,
// now) without writing anything. A damaged stored route reads as "".
[[nodiscard]] Result<NativeLaneSettings> read_lane_settings(storage::Connection& db, std::string_view owner_account_ref,
                                                            NativeLane lane);

// Validates the update and stores it with one upsert; returns the row read
// back. Nothing is written when a check fails.
[[nodiscard]] Result<NativeLaneSettings> save_lane_settings(storage::Connection& db, std::string_view owner_account_ref,
                                                            const NativeLaneSettingsUpdate& update);

// The current UTC time, RFC 3339 with milliseconds and "Z".
[[nodiscard]] std::string now();

}  // namespace talix::native_lanes
