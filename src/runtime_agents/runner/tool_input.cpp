#include "runtime_agents/runner/tool_input.h"

#include "base/unicode.h"
#include "runtime_agents/runner/redaction.h"
#include "runtime_agents/runner/text.h"

namespace talix::runtime_agents::runner {
namespace {

// A member as trimmed text; missing or not a text is empty.
std::string member_text(const json::Value& input, const char* name) {
    const auto it = input.find(name);
    if (it == input.end() || !it->is_string()) return {};
    return std::string(unicode::trim_whitespace(it->get_ref<const std::string&>()));
}

std::string summary_of(std::string_view tool_name, const json::Value& input) {
    if (!input.is_object()) return {};
    const std::string name = unicode::to_lower_full(unicode::trim_whitespace(tool_name));
    if (name == "bash") {
        const std::string description = member_text(input, "description");
        const std::string command(unicode::first_scalars(collapse_white_space(member_text(input, "command")), 120));
        if (description.empty()) return command;
        if (command.empty()) return description;
        return description + " - " + command;
    }
    if (name == "read" || name == "edit" || name == "write" || name == "notebookedit") {
        const std::string file = member_text(input, "file_path");
        return file.empty() ? member_text(input, "path") : file;
    }
    if (name == "grep" || name == "glob") {
        const std::string pattern = member_text(input, "pattern");
        const std::string path = member_text(input, "path");
        if (!pattern.empty() && !path.empty()) return pattern + " in " + path;
        if (!pattern.empty()) return pattern;
        return path;
    }
    if (name == "task" || name == "agent") return member_text(input, "description");
    return {};
}

}  // namespace

std::string compact_json(const json::Value& value) {
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::optional<json::Value> tool_input(std::string_view tool_name, const json::Value& input) {
    if (input.is_null()) return std::nullopt;
    json::Value out = {{"detail", cut_with_ellipsis(compact_json(redact_input(input)), TOOL_DETAIL_LIMIT)}};
    if (std::string summary = safe_commentary(summary_of(tool_name, input)); !summary.empty()) {
        out["summary"] = std::move(summary);
    }
    return out;
}

}  // namespace talix::runtime_agents::runner
