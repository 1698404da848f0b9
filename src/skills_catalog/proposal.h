// Turns an agent's loose skill proposal (a canonical manifest with files, a
// SKILL.md text whose front matter may carry name and description, or just a
// name and a description) into a SkillSubmission for submit_skill. The
// agent's claims of authorship and origin are kept only as review evidence:
// the author becomes the node key's label and the source kind "agent".
// Works on the request alone; pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "skills_catalog/records.h"

namespace talix::skills_catalog {

// The name, title and description a SKILL.md front matter sets.
struct FrontMatter {
    std::optional<std::string> name;
    std::optional<std::string> title;
    std::optional<std::string> description;
};

// The small front-matter subset: at most 80 lines after the opening "---"
// (lines of a "|" or ">" block not counted), keys name/title/description,
// refused value prefixes, "null" and "~", outer quotes stripped, last key wins.
[[nodiscard]] Result<FrontMatter> read_front_matter(std::string_view text);
// A lower-case id from a name: letters and digits kept, runs of anything else
// one "-", never a leading or trailing "-".
[[nodiscard]] std::string derive_skill_id(std::string_view name);
// The default trigger: the description's first sentence, trimmed, at most
// 1000 bytes of whole characters.
[[nodiscard]] std::string bounded_trigger(std::string_view description);

[[nodiscard]] Result<SkillSubmission> normalize_agent_proposal(const json::Value& request, std::string_view agent_id,
                                                               std::string_view key_label);

}  // namespace talix::skills_catalog
