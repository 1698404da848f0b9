#include "runtime_permissions/claude_settings.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/unicode.h"

namespace talix::runtime_permissions {
namespace {

constexpr std::string_view DISPLAY = "Claude Code";

// "line L column C", both from 1; the column counts characters, not bytes.
std::string position_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = unicode::scalar_count(text.substr(line_start, offset - line_start)) + 1;
    return fmt::format("line {} column {}", line, column);
}

Result<void> check_string(const json::Value& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it != object.end() && !it->is_string()) return fail(fmt::format("{} {} must be a string.", DISPLAY, key));
    return {};
}

Result<void> check_string_list(const json::Value& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end()) return {};
    if (!it->is_array()) return fail(fmt::format("{} {} must be an array of strings.", DISPLAY, key));
    for (const auto& entry : *it)
        if (!entry.is_string()) return fail(fmt::format("{} {} must contain only strings.", DISPLAY, key));
    return {};
}

json::Value member_or(const json::Value& object, std::string_view key, json::Value fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(std::string(key));
    return it == object.end() ? fallback : *it;
}

json::Value string_array(const std::vector<std::string>& list) {
    json::Value out = json::Value::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

}  // namespace

Result<json::Value> parse_claude(std::string_view bytes) {
    // A repeated key is not refused: Claude Code's own reader takes the last
    // one, and so does this one. Numbers keep their digits, so a rewrite
    // leaves every value it does not change exactly as the file spelled it.
    json::StrictOptions options;
    options.duplicate_keys = json::DuplicateKeys::last_wins;
    options.big_integers = json::BigIntegers::keep_digits;
    options.keep_decimal_text = true;
    auto parsed = json::parse_strict_detailed(bytes, options);
    if (!parsed)
        return fail(fmt::format("Claude Code settings were not valid JSON: {} at {}", json::describe(parsed.error().kind),
                                position_of(bytes, parsed.error().offset)));
    json::Value root = std::move(*parsed);
    if (!root.is_object()) return fail("Claude Code settings must have a JSON object root.");
    if (auto it = root.find("permissions"); it != root.end()) {
        if (!it->is_object()) return fail("Claude Code permissions must be a JSON object.");
        TRY(check_string(*it, "defaultMode"));
        TRY(check_string_list(*it, "allow"));
        TRY(check_string_list(*it, "ask"));
        TRY(check_string_list(*it, "deny"));
        TRY(check_string(*it, "disableBypassPermissionsMode"));
        TRY(check_string(*it, "disableAutoMode"));
    }
    if (auto it = root.find("skipDangerousModePermissionPrompt"); it != root.end() && !it->is_boolean())
        return fail("Claude Code skipDangerousModePermissionPrompt must be a boolean.");
    return root;
}

Result<LoadedClaude> load_claude(const std::filesystem::path& path) {
    auto bytes = TRY(read_config_bytes(path));
    if (!bytes) return LoadedClaude{};
    auto root = TRY(parse_claude(*bytes));
    return LoadedClaude{std::move(bytes), std::move(root)};
}

json::Value claude_settings(const json::Value& root) {
    const json::Value permissions = member_or(root, "permissions", json::Value(nullptr));
    json::Value view = json::Value::object();
    view["allow"] = member_or(permissions, "allow", json::Value::array());
    view["ask"] = member_or(permissions, "ask", json::Value::array());
    view["defaultMode"] = member_or(permissions, "defaultMode", nullptr);
    view["deny"] = member_or(permissions, "deny", json::Value::array());
    view["disableAutoMode"] = member_or(permissions, "disableAutoMode", nullptr);
    view["disableBypassPermissionsMode"] = member_or(permissions, "disableBypassPermissionsMode", nullptr);
    view["skipDangerousModePermissionPrompt"] = member_or(root, "skipDangerousModePermissionPrompt", nullptr);
    return view;
}

RuntimePermissionRead read_claude(const std::filesystem::path& path) {
    auto loaded = load_claude(path);
    if (!loaded) return unavailable_read(CLAUDE_CODE, path, loaded.error());
    struct stat st {};
    std::string detail =
        ::lstat(path.c_str(), &st) != 0
            ? "Claude Code's user settings file does not exist yet; runtime defaults are in effect and a verified "
              "write can create it."
            : "Read and fully parsed Claude Code's runtime-owned settings file. Claude Code watches permission "
              "settings and applies most edits to running sessions; higher-precedence managed or invocation "
              "settings can still override this file.";
    return RuntimePermissionRead{std::string(CLAUDE_CODE), path, std::move(detail), claude_settings(loaded->root),
                                 false};
}

void apply_claude_change(json::Value& root, const ClaudeCodeChange& change) {
    if (!root.contains("permissions")) root["permissions"] = json::Value::object();
    json::Value& permissions = root["permissions"];
    if (change.default_mode) permissions["defaultMode"] = *change.default_mode;
    if (change.allow) permissions["allow"] = string_array(*change.allow);
    if (change.ask) permissions["ask"] = string_array(*change.ask);
    if (change.deny) permissions["deny"] = string_array(*change.deny);
    if (change.skip_dangerous_mode_permission_prompt)
        root["skipDangerousModePermissionPrompt"] = *change.skip_dangerous_mode_permission_prompt;
}

Result<std::string> encode_claude(const json::Value& root, const std::optional<std::string>& before) {
    json::WriteOptions options;
    options.layout = json::Layout::pretty;
    options.member_order = json::MemberOrder::byte_order;
    options.exponent_sign = json::ExponentSign::negative_only;
    std::string text;
    if (auto written = json::append_json(text, root, options); !written)
        return fail(fmt::format("Claude Code settings could not be encoded: {}", json::describe(written.error())));
    const bool crlf = before && before->size() >= 2 && before->find("\r\n") != std::string::npos;
    if (crlf) {
        std::string converted;
        converted.reserve(text.size() + text.size() / 8);
        for (char c : text) {
            if (c == '\n') converted.push_back('\r');
            converted.push_back(c);
        }
        text = std::move(converted);
    }
    text += crlf ? "\r\n" : "\n";
    return text;
}

}  // namespace talix::runtime_permissions
