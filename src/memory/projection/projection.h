// The wiki projection: every Default Wiki item mirrored into the account's
// memory ledger as one record (the wiki stays the source of truth), and a
// page's citations as "cites" edges. The operations run inside their
// caller's transaction on the store's connection (the backfill opens its
// own frame); one caller at a time, as for the store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "memory/cipher/field_cipher.h"
#include "memory/ledger/store.h"
#include "memory/wiki/types.h"

namespace talix::memory::projection {

// Who writes the projected records; passed by reference, never stored.
struct WikiProjection {
    std::string device_id;
    std::string agent_id;
    std::shared_ptr<const cipher::MemoryFieldCipher> field_cipher;
};

struct WikiProjectionReport {
    std::vector<std::string> projected_item_ids;
    std::uint64_t projected = 0;
    std::uint64_t unchanged = 0;
};

inline constexpr std::size_t MAX_PROJECTED_BODY_BYTES = 20000;
inline constexpr std::size_t PROJECTED_BODY_CUT_BYTES = 19924;
inline constexpr std::string_view TRUNCATION_MARKER =
    "\n\n[Truncated for the brain node. The Default Wiki item holds the full text.]";
// The ledger's bound on a record title, in bytes.
inline constexpr std::size_t MAX_PROJECTED_TITLE_BYTES = 160;

// "wiki:<account>:<item>" when that is a plain lower-case id of at most 128
// bytes, else "wiki:h." and 48 hex digits of SHA-256 of "<account>:<item>".
[[nodiscard]] std::string wiki_memory_id(std::string_view account_ref, std::string_view item_id);

// The title a wiki item's record takes: the item's, trimmed and cut to the
// ledger's bound, or one naming the item when it has none.
[[nodiscard]] std::string projected_title(const wiki::WikiItem& item);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary.
[[nodiscard]] std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Adds "relativePath", "contentSha256" and "sourceRoot" to the object's
// "projection" member for a source whose body opens with the two import
// header lines; changes nothing otherwise.
void record_imported_source_origin(json::Value& projection_object, const wiki::WikiItem& item,
                                   const std::optional<std::string>& source_root,
                                   const std::optional<json::Value>& existing_data);

// Writes the item's record (sealed when it is sealed already or
// `keep_sealed`) and rebuilds its citation edges; returns the memory id.
// `sealed_markdown`, for a sealed write, is the text the record seals in
// place of the item's body: the user's own text of a note whose wiki copy
// is redacted.
[[nodiscard]] Result<std::string> project_wiki_item(ledger::MemoryStore& store, const WikiProjection& projection,
                                                    std::string_view account_ref, const wiki::WikiItem& item,
                                                    const std::optional<std::string>& source_root,
                                                    std::string_view now, bool keep_sealed,
                                                    const std::string* sealed_markdown = nullptr);

[[nodiscard]] Result<void> project_current_wiki_item(ledger::MemoryStore& store, const WikiProjection& projection,
                                                     std::string_view account_ref, std::string_view item_id,
                                                     const std::optional<std::string>& source_root,
                                                     std::string_view now);

// Projects every item whose record is missing or stale, in one frame;
// items named in `sealed_item_ids` are written sealed. The items read are
// counted under WIKI_BACKFILL_STEP (step_progress).
inline constexpr std::string_view WIKI_BACKFILL_STEP = "notes_backfill";
[[nodiscard]] Result<WikiProjectionReport> backfill_wiki_projection_keeping_sealed(
    ledger::MemoryStore& store, const WikiProjection& projection, std::string_view account_ref,
    std::string_view now, const std::set<std::string>& sealed_item_ids);
[[nodiscard]] Result<WikiProjectionReport> backfill_wiki_projection(ledger::MemoryStore& store,
                                                                    const WikiProjection& projection,
                                                                    std::string_view account_ref,
                                                                    std::string_view now);

}  // namespace talix::memory::projection
