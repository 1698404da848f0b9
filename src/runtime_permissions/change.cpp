#include "runtime_permissions/change.h"

#include <array>

#include <fmt/format.h>

#include "base/unicode.h"
#include "dispatcher/record_codec.h"

namespace talix::runtime_permissions {
namespace {

// Reads one optional field of a change object; null and absence are none.
template <class T>
Result<std::optional<T>> optional_field(const json::Value& object, std::string_view key) {
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return std::optional<T>{};
    auto value = dispatcher::read_value<T>(*it);
    if (!value) return fail(fmt::format("field `{}`: {}", key, value.error()));
    return std::optional<T>(std::move(*value));
}

bool one_of(std::string_view value, std::span<const std::string_view> accepted) {
    for (auto a : accepted)
        if (a == value) return true;
    return false;
}

constexpr std::array<std::string_view, 7> CLAUDE_MODES = {"acceptEdits",       "auto",    "bypassPermissions",
                                                          "default",           "dontAsk", "manual",
                                                          "plan"};
constexpr std::array<std::string_view, 3> CODEX_APPROVAL = {"never", "untrusted", "on-request"};
constexpr std::array<std::string_view, 3> CODEX_SANDBOX = {"read-only", "workspace-write", "danger-full-access"};
constexpr std::array<std::string_view, 2> CODEX_REVIEWER = {"user", "auto_review"};

json::Value strings_or_null(const std::optional<std::vector<std::string>>& list) {
    if (!list) return nullptr;
    json::Value out = json::Value::array();
    for (const auto& s : *list) out.push_back(s);
    return out;
}

}  // namespace

std::string_view change_runtime(const RuntimePermissionChange& change) {
    return std::holds_alternative<ClaudeCodeChange>(change) ? CLAUDE_CODE : CODEX;
}

std::optional<std::string> normalize_runtime(std::string_view name) {
    std::string text(unicode::trim_whitespace(name));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == ' ') c = '_';
    }
    if (text == "codex" || text == "codex_cli") return std::string(CODEX);
    if (text == "claude" || text == "claude_code") return std::string(CLAUDE_CODE);
    return std::nullopt;
}

Result<RuntimePermissionChange> decode_change(const json::Value& object) {
    if (!object.is_object()) return fail(dispatcher::invalid_type(object, "struct RuntimePermissionChange"));
    auto tag = object.find("runtime");
    if (tag == object.end()) return fail("missing field `runtime`");
    if (!tag->is_string()) return fail(dispatcher::invalid_type(*tag, "a string"));
    const auto& runtime = tag->get_ref<const std::string&>();
    if (runtime == CLAUDE_CODE) {
        ClaudeCodeChange change;
        change.default_mode = TRY(optional_field<std::string>(object, "defaultMode"));
        change.allow = TRY(optional_field<std::vector<std::string>>(object, "allow"));
        change.ask = TRY(optional_field<std::vector<std::string>>(object, "ask"));
        change.deny = TRY(optional_field<std::vector<std::string>>(object, "deny"));
        change.skip_dangerous_mode_permission_prompt =
            TRY(optional_field<bool>(object, "skipDangerousModePermissionPrompt"));
        return RuntimePermissionChange(std::move(change));
    }
    if (runtime == CODEX) {
        CodexChange change;
        change.approval_policy = TRY(optional_field<std::string>(object, "approvalPolicy"));
        change.sandbox_mode = TRY(optional_field<std::string>(object, "sandboxMode"));
        change.approvals_reviewer = TRY(optional_field<std::string>(object, "approvalsReviewer"));
        return RuntimePermissionChange(std::move(change));
    }
    return fail(fmt::format("unknown variant `{}`, expected `claude_code` or `codex`",
                            dispatcher::refused_text_prefix(runtime)));
}

json::Value change_json(const RuntimePermissionChange& change) {
    json::Value out = json::Value::object();
    out["runtime"] = std::string(change_runtime(change));
    if (const auto* claude = std::get_if<ClaudeCodeChange>(&change)) {
        out["defaultMode"] = json::Value(nullptr);
        if (claude->default_mode) out["defaultMode"] = *claude->default_mode;
        out["allow"] = strings_or_null(claude->allow);
        out["ask"] = strings_or_null(claude->ask);
        out["deny"] = strings_or_null(claude->deny);
        out["skipDangerousModePermissionPrompt"] = json::Value(nullptr);
        if (claude->skip_dangerous_mode_permission_prompt)
            out["skipDangerousModePermissionPrompt"] = *claude->skip_dangerous_mode_permission_prompt;
    } else {
        const auto& codex = std::get<CodexChange>(change);
        out["approvalPolicy"] = codex.approval_policy ? json::Value(*codex.approval_policy) : json::Value(nullptr);
        out["sandboxMode"] = codex.sandbox_mode ? json::Value(*codex.sandbox_mode) : json::Value(nullptr);
        out["approvalsReviewer"] =
            codex.approvals_reviewer ? json::Value(*codex.approvals_reviewer) : json::Value(nullptr);
    }
    return out;
}

std::string quoted_value(std::string_view value) {
    // Escaped as a JSON string literal; an invalid UTF-8 byte cannot reach
    // here (every string of a parsed request is valid UTF-8), but is shown as
    // U+FFFD rather than dropping the sentence.
    std::string out;
    if (json::append_string_literal(out, value)) return out;
    std::string repaired;
    unicode::for_each_scalar(value, [&](char32_t c, std::size_t, std::size_t) { unicode::append_utf8(repaired, c); });
    out.clear();
    static_cast<void>(json::append_string_literal(out, repaired));
    return out;
}

std::optional<std::string> check_change_values(const RuntimePermissionChange& change) {
    if (const auto* claude = std::get_if<ClaudeCodeChange>(&change)) {
        if (!claude->default_mode && !claude->allow && !claude->ask && !claude->deny &&
            !claude->skip_dangerous_mode_permission_prompt)
            return "The Claude Code permission change was empty.";
        if (claude->default_mode && !one_of(*claude->default_mode, CLAUDE_MODES))
            return fmt::format("Claude Code permission mode {} is not supported.", quoted_value(*claude->default_mode));
        return std::nullopt;
    }
    const auto& codex = std::get<CodexChange>(change);
    if (!codex.approval_policy && !codex.sandbox_mode && !codex.approvals_reviewer)
        return "The Codex permission change was empty.";
    if (codex.approval_policy && !one_of(*codex.approval_policy, CODEX_APPROVAL))
        return fmt::format("Codex approval policy {} is not supported.", quoted_value(*codex.approval_policy));
    if (codex.sandbox_mode && !one_of(*codex.sandbox_mode, CODEX_SANDBOX))
        return fmt::format("Codex sandbox mode {} is not supported.", quoted_value(*codex.sandbox_mode));
    if (codex.approvals_reviewer && !one_of(*codex.approvals_reviewer, CODEX_REVIEWER))
        return fmt::format("Codex approvals reviewer {} is not supported.", quoted_value(*codex.approvals_reviewer));
    return std::nullopt;
}

}  // namespace talix::runtime_permissions
