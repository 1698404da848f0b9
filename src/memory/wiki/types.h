// The Default Wiki's value types: items, snapshots and the mutation a client
// sends, with the wiki id rule and the request hash that makes a mutation
// idempotent. Plain values; pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "dispatcher/record_codec.h"

namespace talix::memory::wiki {

enum class WikiKind { page, source };
enum class WikiAction { save, delete_ };

const dispatcher::EnumTable& enum_table(const WikiKind*);
const dispatcher::EnumTable& enum_table(const WikiAction*);

inline constexpr std::string_view DEFAULT_WIKI_ID = "wiki.default";
inline constexpr std::string_view DEFAULT_WIKI_NAME = "Default Wiki";
inline constexpr std::size_t MAX_TITLE_CHARS = 160;
inline constexpr std::size_t MAX_BODY_BYTES = 1'048'576;
inline constexpr std::size_t MAX_SOURCE_REFS = 100;
inline constexpr std::size_t MAX_VERSIONS_LISTED = 100;

// One item as readers see it; written to JSON only.
struct WikiItem {
    std::string id;
    WikiKind kind = WikiKind::page;
    std::string title;
    std::string body;
    std::int64_t revision = 0;
    std::string version_id;
    std::string updated_at;
    bool deleted = false;
    std::vector<std::string> source_version_ids;

    friend bool operator==(const WikiItem&, const WikiItem&) = default;
};

struct WikiSnapshot {
    std::string account_ref;
    std::string id{DEFAULT_WIKI_ID};
    std::string name{DEFAULT_WIKI_NAME};
    std::vector<WikiItem> items;

    friend bool operator==(const WikiSnapshot&, const WikiSnapshot&) = default;
};

// One requested change. Read strictly: all nine keys required, unknown and
// repeated keys refused, or an array of exactly nine values.
struct WikiMutation {
    std::string account_ref;
    std::string request_id;
    std::string id;
    std::int64_t expected_revision = 0;
    WikiAction action = WikiAction::save;
    WikiKind kind = WikiKind::page;
    std::string title;
    std::string body;
    std::vector<std::string> source_version_ids;

    friend bool operator==(const WikiMutation&, const WikiMutation&) = default;
};

const dispatcher::RecordTable& record_table(const WikiItem*);
const dispatcher::RecordTable& record_table(const WikiSnapshot*);
const dispatcher::RecordTable& record_table(const WikiMutation*);

template <dispatcher::DeclaredRecord R>
void to_json(json::Ordered& out, const R& record) {
    out = dispatcher::to_ordered(record);
}
template <dispatcher::DeclaredRecord R>
void from_json(const json::Value& value, R& record) {
    record = dispatcher::read_or_throw<R>(value);
}

// 1 to 100 bytes of ASCII letters, digits, "-", ".", ":" and "_", and
// neither "." nor "..".
[[nodiscard]] bool is_valid_wiki_id(std::string_view id);

// The bytes the request hash runs over: the mutation's nine keys in table
// order as compact JSON ('"' and '\' escaped, control characters as \b \f
// \n \r \t or \u00xx, everything else as its bytes). A stored format.
[[nodiscard]] std::string request_hash_text(const WikiMutation& mutation);
// SHA-256 of request_hash_text, 64 lower-case hex digits.
[[nodiscard]] std::string hash_request(const WikiMutation& mutation);

}  // namespace talix::memory::wiki
