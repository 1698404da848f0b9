// Fuzz target: the skill import text, read into the skills it carries
// before any is saved (ruvek/store/skills.h). An accepted import holds at
// most 100 skills and came from at most 2 MiB; written again as an export
// envelope (version 1, each skill as its input form) it reads back as the
// same skills.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "ruvek/store/skills.h"

namespace {

namespace rs = talix::ruvek::store;
using talix::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto skills = rs::read_skill_import(text);
    if (!skills) return 0;
    check(size <= rs::SKILL_IMPORT_BYTE_LIMIT, "an accepted import is at most 2 MiB");
    check(skills->size() <= rs::SKILL_IMPORT_COUNT_LIMIT, "an accepted import holds at most 100 skills");
    talix::json::Ordered list = talix::json::Ordered::array();
    for (const auto& skill : *skills) list.push_back(talix::ruvek::types::to_json(skill));
    talix::json::Ordered envelope = talix::json::Ordered::object();
    envelope["version"] = 1;
    envelope["skills"] = std::move(list);
    auto written = talix::json::write_pretty(envelope);
    check(written.has_value(), "accepted skills can be written");
    auto again = rs::read_skill_import(*written);
    check(again.has_value() && *again == *skills, "written skills read back the same");
    return 0;
}
