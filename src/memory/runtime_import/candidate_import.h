// The import of one reviewed runtime memory candidate into the account's
// ledger. The request carries only the candidate id: the import runs the
// discovery again under the memory locks, finds the section whose id equals
// the reviewed one and builds the record from what it reads now, so a
// section, place, source or account that changed since the review refuses
// instead of importing something else. The record is a journal entry marked
// as source material from another tool's cache, never a governed profile
// fact. Importing the same candidate twice writes once. Any thread; the
// facade holds the transition lock and the memory session lock throughout.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "memory/runtime_import/discovery.h"
#include "memory/types/record.h"

namespace talix::memory::runtime_import {

inline constexpr std::string_view NOT_ONE_CANDIDATE =
    "Runtime memory import is atomic for exactly one reviewed candidate per request.";
inline constexpr std::string_view INVALID_CANDIDATE_ID = "Runtime memory import contains an invalid candidate id.";
inline constexpr std::string_view CANDIDATES_CHANGED =
    "Runtime memory candidates changed after discovery. Review the fresh proposal before importing.";
inline constexpr std::string_view IMPORT_SOURCE_AUTHORITY = "talix_node_canonical_runtime_cache_source_only";
inline constexpr std::string_view IMPORT_ATOMIC_SCOPE = "single_candidate";
inline constexpr std::string_view RECORD_NOTICE =
    "> Source material imported from a runtime-native cache. TALIX Node remains authoritative; this is not a "
    "governed profile fact.";
inline constexpr std::string_view RUNTIME_IMPORT_SOURCE_KIND = "runtime_native_cache_import";
inline constexpr std::size_t CANDIDATE_ID_BYTES = 89;
inline constexpr std::size_t IMPORTED_TITLE_CHARS = 130;

// The command's argument: {"candidateIds": [...]} or the array form [[...]].
struct RuntimeMemoryImportRequest {
    std::vector<std::string> candidate_ids;
};
const dispatcher::RecordTable& record_table(const RuntimeMemoryImportRequest*);

struct RuntimeMemoryImportReport {
    std::string memory_id;
    bool imported = false;
    std::string source_authority;
    std::string atomic_scope;
};
const dispatcher::RecordTable& record_table(const RuntimeMemoryImportReport*);

// The one id, trimmed, when the list holds exactly one id of the right
// length and prefix.
[[nodiscard]] Result<std::vector<std::string>> validate_import_ids(const std::vector<std::string>& ids);

// The ledger record of one candidate's section.
[[nodiscard]] types::MemoryRecord record_for_runtime_candidate(const RuntimeMemoryCandidateMaterial& material,
                                                               std::string_view account_ref,
                                                               std::string_view device_id);

// Success when `stored` is the record an earlier import of the same
// candidate wrote; "Runtime import refused an existing-record conflict for
// <memory id>" otherwise.
[[nodiscard]] Result<void> validate_existing_runtime_import(const types::MemoryRecord& stored,
                                                            const types::MemoryRecord& fresh);

// The facade: validates the ids before any lock, then under the memory locks
// rediscovers, matches the id and writes (or finds) the record.
[[nodiscard]] Result<RuntimeMemoryImportReport> import_runtime_memory_candidates(
    commands::MemoryCommandState& state, const RuntimeMemoryImportRequest& request,
    const PlacesSource& places = runtime_memory_places_from_environment);

}  // namespace talix::memory::runtime_import
