#include "ruvek/store/skills.h"

#include <algorithm>
#include <limits>

#include "base/unicode.h"
#include "crypto/uuid.h"
#include "ruvek/store/payloads.h"
#include "ruvek/store/text.h"
#include "ruvek/store/tool_names.h"
#include "ruvek/store/tool_registry.h"
#include "storage/sqlite.h"

namespace talix::ruvek::store {
namespace {

using dispatcher::field;
using dispatcher::Presence;

constexpr std::string_view SKILL_COLUMNS =
    "skill_id, name, registry_tool_id, enabled, content_ciphertext, created_at, updated_at";

types::RuvekToolSpec skill_tool_spec(const std::string& tool_id, const std::string& name,
                                     const std::string& trigger_description, bool enabled) {
    json::Value context = json::Value::object();
    context["type"] = "string";
    context["maxLength"] = 2000;
    json::Value properties = json::Value::object();
    properties["context"] = std::move(context);
    json::Value schema = json::Value::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    schema["properties"] = std::move(properties);
    types::RuvekToolSpec spec;
    spec.tool_id = tool_id;
    spec.display_name = name;
    spec.description = trigger_description;
    spec.source = "skill";
    spec.capability = "skill.load";
    spec.risk = "low";
    spec.requires_approval = false;
    spec.proof_required = true;
    spec.enabled = enabled;
    spec.parameter_schema = std::move(schema);
    return spec;
}

Result<std::vector<std::string>> checked_allowlist(storage::Connection& db, std::string_view owner,
                                                   const std::vector<std::string>& entries) {
    if (entries.size() > SKILL_ALLOWLIST_LIMIT) return fail("Ruvek skill tool allowlist exceeds 64 entries");
    for (const std::string& entry : entries) {
        if (unicode::trim_whitespace(entry).empty() || entry.size() > TOOL_ID_LIMIT) {
            return fail("Ruvek skill tool allowlist contains an invalid id");
        }
    }
    std::vector<std::string> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    for (const std::string& tool_id : sorted) {
        const types::RuvekToolSpec spec = TRY(tool_spec(db, owner, tool_id));
        if (spec.source == "skill") return fail("A skill allowlist cannot recursively include another skill");
    }
    return sorted;
}

}  // namespace

const dispatcher::RecordTable& record_table(const SkillExportEnvelope*) {
    using R = SkillExportEnvelope;
    static constexpr dispatcher::FieldRow FIELDS[] = {
        field<&R::version>("version", Presence::required),
        field<&R::skills>("skills", Presence::required),
    };
    static constexpr dispatcher::RecordTable TABLE{"SkillExportEnvelope", FIELDS, dispatcher::UnknownKeys::skip};
    return TABLE;
}

Result<std::vector<types::RuvekSkillInput>> read_skill_import(std::string_view text) {
    if (text.size() > SKILL_IMPORT_BYTE_LIMIT) return fail("Ruvek skill import exceeds 2 MiB");
    auto envelope = dispatcher::read_text<SkillExportEnvelope>(text);
    if (!envelope || envelope->version > std::numeric_limits<std::uint32_t>::max()) {
        return fail("Ruvek skill import is not valid TALIX skill JSON");
    }
    if (envelope->version != 1) return fail("Ruvek skill import version is unsupported");
    if (envelope->skills.size() > SKILL_IMPORT_COUNT_LIMIT) return fail("Ruvek skill import exceeds 100 skills");
    return std::move(envelope->skills);
}

Result<types::RuvekSkill> row_to_skill(const storage::Statement& row, const cipher::RuvekFieldCipher& cipher,
                                       std::string_view owner) {
    types::RuvekSkill out;
    out.skill_id = row.column_text(0);
    // The failure names the table and the row, never the stored text.
    auto sealed = required_ciphertext(row, 4);
    if (!sealed) return fail("ruvek_skills row " + out.skill_id + ": " + sealed.error());
    auto content = open_json(cipher, owner, "skill", out.skill_id, "content", *sealed, read_skill_content_payload);
    if (!content) return fail("ruvek_skills row " + out.skill_id + ": " + content.error());
    out.name = row.column_text(1);
    out.trigger_description = std::move(content->trigger_description);
    out.markdown = std::move(content->markdown);
    out.tool_allowlist = std::move(content->tool_allowlist);
    out.registry_tool_id = row.column_text(2);
    out.enabled = row.column_int64(3) == 1;
    out.created_at = row.column_text(5);
    out.updated_at = row.column_text(6);
    return out;
}

Result<types::RuvekSkill> save_skill(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                     std::string_view owner, const types::RuvekSkillInput& input) {
    const std::string name = TRY(required_text("Ruvek skill name", 120, input.name));
    const std::string trigger = TRY(required_text("Ruvek skill trigger description", 600, input.trigger_description));
    TRY(required_text("Ruvek skill markdown", 65536, input.markdown));
    std::vector<std::string> allowlist = TRY(checked_allowlist(db, owner, input.tool_allowlist));

    std::string skill_id;
    std::string registry_tool_id;
    const std::string_view given = input.skill_id ? unicode::trim_whitespace(*input.skill_id) : std::string_view();
    const bool created = given.empty();
    if (!created) {
        const types::RuvekSkill existing = TRY(skill(db, cipher, owner, given));
        skill_id = existing.skill_id;
        registry_tool_id = existing.registry_tool_id;
    } else {
        skill_id = "ruvek.skill." + talix::crypto::Uuid::random_v4().hyphenated();
        registry_tool_id = skill_tool_id(name);
    }

    auto other = db.query_one(
        "SELECT skill_id FROM ruvek_skills WHERE owner_account_ref = ?1 AND registry_tool_id = ?2 AND skill_id <> ?3",
        [](const storage::Statement& s) { return s.column_text(0); }, owner, registry_tool_id, skill_id);
    if (!other) return fail("Unable to inspect Ruvek skill name: " + other.error());
    if (*other) return fail("A Ruvek skill with the same tool-safe name already exists");

    TRY(register_tool(db, owner, skill_tool_spec(registry_tool_id, name, trigger, input.enabled)));

    const auto undo = [&](Error error) -> Error {
        if (created) static_cast<void>(unregister_tool(db, owner, registry_tool_id));
        return error;
    };
    auto sealed = seal_json(cipher, owner, "skill", skill_id, "content",
                            SkillContentPayload{.trigger_description = trigger,
                                                .markdown = input.markdown,
                                                .tool_allowlist = std::move(allowlist)});
    if (!sealed) return undo(fail(sealed.error()));
    const std::string time = now();
    auto written = db.execute(
        "INSERT INTO ruvek_skills (owner_account_ref, skill_id, name, registry_tool_id, enabled, content_ciphertext,"
        " created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT (owner_account_ref, skill_id)"
        " DO UPDATE SET name = excluded.name, registry_tool_id = excluded.registry_tool_id,"
        " enabled = excluded.enabled, content_ciphertext = excluded.content_ciphertext,"
        " updated_at = excluded.updated_at",
        owner, skill_id, name, registry_tool_id, input.enabled, *sealed, time);
    if (!written) return undo(fail("Unable to save Ruvek skill: " + written.error()));
    return skill(db, cipher, owner, skill_id);
}

Result<void> delete_skill(storage::Connection& db, const cipher::RuvekFieldCipher& cipher, std::string_view owner,
                          std::string_view skill_id) {
    const types::RuvekSkill existing = TRY(skill(db, cipher, owner, skill_id));
    // The row goes first: the registry reference restricts deletion.
    if (auto removed = db.execute("DELETE FROM ruvek_skills WHERE owner_account_ref = ?1 AND skill_id = ?2", owner,
                                  skill_id);
        !removed) {
        return fail("Unable to delete Ruvek skill: " + removed.error());
    }
    if (db.changes() == 0) return fail("Ruvek skill was not found");
    return unregister_tool(db, owner, existing.registry_tool_id);
}

Result<types::RuvekSkill> skill(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                std::string_view owner, std::string_view skill_id) {
    auto row = db.query_one(
        "SELECT " + std::string(SKILL_COLUMNS) + " FROM ruvek_skills WHERE owner_account_ref = ?1 AND skill_id = ?2",
        [&](const storage::Statement& s) { return row_to_skill(s, cipher, owner); }, owner, skill_id);
    if (!row) return fail("Unable to load Ruvek skill: " + row.error());
    if (!*row) return fail("Unable to load Ruvek skill: no rows returned");
    return std::move(**row);
}

Result<std::vector<types::RuvekSkill>> skills(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                              std::string_view owner) {
    auto ids = db.query_all(
        "SELECT skill_id FROM ruvek_skills WHERE owner_account_ref = ?1 ORDER BY name, skill_id",
        [](const storage::Statement& s) { return s.column_text(0); }, owner);
    if (!ids) return fail("Unable to load Ruvek skills: " + ids.error());
    std::vector<types::RuvekSkill> out;
    out.reserve(ids->size());
    for (const std::string& id : *ids) out.push_back(TRY(skill(db, cipher, owner, id)));
    return out;
}

Result<types::RuvekSkill> skill_for_tool(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                         std::string_view owner, std::string_view registry_tool_id) {
    auto id = db.query_one(
        "SELECT skill_id FROM ruvek_skills WHERE owner_account_ref = ?1 AND registry_tool_id = ?2",
        [](const storage::Statement& s) { return s.column_text(0); }, owner, registry_tool_id);
    if (!id || !*id) return fail("Registered skill tool has no skill bundle");
    return skill(db, cipher, owner, **id);
}

Result<std::string> export_skills(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                  std::string_view owner) {
    const std::vector<types::RuvekSkill> stored = TRY(skills(db, cipher, owner));
    json::Ordered list = json::Ordered::array();
    for (const types::RuvekSkill& s : stored) {
        list.push_back(types::to_json(types::RuvekSkillInput{.skill_id = std::nullopt,
                                                             .name = s.name,
                                                             .trigger_description = s.trigger_description,
                                                             .markdown = s.markdown,
                                                             .tool_allowlist = s.tool_allowlist,
                                                             .enabled = s.enabled}));
    }
    json::Ordered envelope = json::Ordered::object();
    envelope["version"] = 1;
    envelope["skills"] = std::move(list);
    auto text = json::write_pretty(envelope);
    if (!text) return fail("Unable to export Ruvek skills: " + text.error());
    return std::move(*text);
}

Result<std::vector<types::RuvekSkill>> import_skills(storage::Connection& db, const cipher::RuvekFieldCipher& cipher,
                                                     std::string_view owner, std::string_view text) {
    const std::vector<types::RuvekSkillInput> inputs = TRY(read_skill_import(text));
    std::vector<types::RuvekSkill> saved;
    saved.reserve(inputs.size());
    // Every imported skill is new: an id in the text never names, and so
    // never replaces, a stored skill.
    for (types::RuvekSkillInput input : inputs) {
        input.skill_id.reset();
        saved.push_back(TRY(save_skill(db, cipher, owner, input)));
    }
    return saved;
}

}  // namespace talix::ruvek::store
