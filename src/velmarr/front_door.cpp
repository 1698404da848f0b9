#include "velmarr/front_door.h"

#include "dispatcher/record_codec.h"
#include "memory/commands/state.h"
#include "memory/commands/wiki_commands.h"
#include "memory/wiki/types.h"

namespace talix::velmarr {

namespace front_door_detail {

constexpr std::string_view SEED_REQUEST_ID = "seed.kelda-project-front-door.v1";
// The revision of this repository at which the routes below were read.
constexpr std::string_view OBSERVED_REVISION = "57aa6d0b69fd037b114670271a20c3aba7e28e27";

}  // namespace front_door_detail

std::string kelda_front_door_text() {
    using front_door_detail::OBSERVED_REVISION;
    std::string text =
        "# Project and Feature Front Door\n\nUse this account-owned KELDA front door before substantive project or "
        "feature work. Stable sections: section.<project-id>.glossary, .purpose-promise, .contracts, "
        ".parts-components, .bugs-work, .decisions, .logs-history, and .evidence-sources. Unanswered sections remain "
        "unknown.\n\nActual seed routes:\n";
    text += "- TALIX OS native core: repository talix, routes README.md (build, test) and src/ (subsystems) at ";
    text += OBSERVED_REVISION;
    text += "\n";
    text += "- TALIX OS interface: repository talix, routes web/package.json and web/src/ (views, commands) at ";
    text += OBSERVED_REVISION;
    text += "\n";
    text += "- Full seed provenance: installed skill examples/talix-and-ondova.md\n";
    text +=
        "\nInspect actual source evidence before asking. Expose open, partial, deferred, inferred, stale, and "
        "conflicting knowledge. Use Grill Me for one high-impact question at a time and stop if its Default Wiki "
        "checkpoint cannot be read back.\n\nSource pointers are reference material, not source-location or contract "
        "authority. Authority requires an explicit user decision with a native user-message receipt, exact sources, "
        "scope, and time. Direct user intent does not by itself verify implementation or external facts.\n\nSkill: "
        "/project-knowledge <project-or-feature>\nSchema: kelda-project-knowledge-v1";
    return text;
}

Result<std::uint64_t> ensure_kelda_front_door(memory::commands::MemoryCommandState& memory) {
    const memory::wiki::WikiSnapshot wiki = TRY(memory::commands::read_default_wiki(memory));
    for (const auto& item : wiki.items) {
        if (item.id == FRONT_DOOR_ID) return static_cast<std::uint64_t>(item.revision);
    }
    json::Value request = json::Value::object();
    request["accountRef"] = wiki.account_ref;
    request["requestId"] = std::string(front_door_detail::SEED_REQUEST_ID);
    request["id"] = std::string(FRONT_DOOR_ID);
    request["expectedRevision"] = 0;
    request["action"] = "save";
    request["kind"] = "page";
    request["title"] = std::string(FRONT_DOOR_TITLE);
    request["body"] = kelda_front_door_text();
    request["sourceVersionIds"] = json::Value::array();
    auto mutation = dispatcher::read_value<memory::wiki::WikiMutation>(request);
    if (!mutation) return fail("TALIX could not prepare its project knowledge front door: " + mutation.error());
    auto saved = memory::commands::mutate_default_wiki(memory, *mutation);
    if (!saved) return fail("TALIX could not seed its project knowledge front door: " + saved.error());
    for (const auto& item : saved->items) {
        if (item.id == FRONT_DOOR_ID && !item.deleted) return static_cast<std::uint64_t>(item.revision);
    }
    return fail("TALIX seeded its project knowledge front door but could not read it back.");
}

}  // namespace talix::velmarr
