// The account's skills: user-written instruction bundles, each exposed to
// the model as one registry tool of source "skill", with the trigger
// description, markdown and tool allowlist sealed; and the skill export
// file that carries them between accounts. Registration runs in its own
// transaction and the skill row is one statement, so these operations run
// outside any open transaction. On the store's connection and thread,
// except the pure reader of the import text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dispatcher/record_codec.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/types/records.h"
#include "ruvek/types/tool_records.h"

namespace talix::storage {
class Connection;
class Statement;
}  // namespace talix::storage

namespace talix::ruvek::store {

inline constexpr std::size_t SKILL_IMPORT_BYTE_LIMIT = 2 * 1024 * 1024;
inline constexpr std::size_t SKILL_IMPORT_COUNT_LIMIT = 100;
inline constexpr std::size_t SKILL_ALLOWLIST_LIMIT = 64;

// The skill export file: {"version": 1, "skills": [skill inputs]}.
struct SkillExportEnvelope {
    std::uint64_t version = 0;
    std::vector<types::RuvekSkillInput> skills;
};
const dispatcher::RecordTable& record_table(const SkillExportEnvelope*);

// The skills an import text carries, checked before any is saved: at most
// 2 MiB, an envelope that reads, version 1, at most 100 skills. Pure.
[[nodiscard]] Result<std::vector<types::RuvekSkillInput>> read_skill_import(std::string_view text);

// A row of skill id, name, registry tool id, enabled, content ciphertext,
// created time, updated time; the content opened under the owner.
[[nodiscard]] Result<types::RuvekSkill> row_to_skill(const storage::Statement& row,
                                                     const cipher::RuvekFieldCipher& cipher,
                                                     std::string_view owner_account_ref);

// Creates (no id, or a blank one) or updates a skill and its registry tool;
// a new skill whose row cannot be written loses its tool again.
[[nodiscard]] Result<types::RuvekSkill> save_skill(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                   std::string_view owner_account_ref,
                                                   const types::RuvekSkillInput& input);
[[nodiscard]] Result<void> delete_skill(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                        std::string_view owner_account_ref, std::string_view skill_id);
[[nodiscard]] Result<types::RuvekSkill> skill(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                              std::string_view owner_account_ref, std::string_view skill_id);
// Ordered by name, then skill id.
[[nodiscard]] Result<std::vector<types::RuvekSkill>> skills(storage::Connection& db,
                                                            const cipher::RuvekFieldCipher& cipher,
                                                            std::string_view owner_account_ref);
[[nodiscard]] Result<types::RuvekSkill> skill_for_tool(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                       std::string_view owner_account_ref,
                                                       std::string_view registry_tool_id);
// Pretty JSON (two-space indent), every skill without its id.
[[nodiscard]] Result<std::string> export_skills(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                std::string_view owner_account_ref);
// Saves each skill of the text in order; the first failure stops the
// import and the skills saved before it stay.
[[nodiscard]] Result<std::vector<types::RuvekSkill>> import_skills(storage::Connection& db,
                                                                   const cipher::RuvekFieldCipher& cipher,
                                                                   std::string_view owner_account_ref,
                                                                   std::string_view text);

}  // namespace talix::ruvek::store
