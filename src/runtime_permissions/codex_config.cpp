#include "runtime_permissions/codex_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/unicode.h"

namespace talix::runtime_permissions {
namespace {

Result<toml::table> parse_toml(std::string_view text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& error) {
        // toml++ counts columns in characters, as the sentence does.
        return fail(fmt::format("{} at line {} column {}", error.description(), error.source().begin.line,
                                error.source().begin.column));
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

std::size_t first_invalid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t length = 0;
        const char32_t c = unicode::decode_at(bytes, pos, length);
        if (c == 0xFFFD && bytes.substr(pos, 3) != "\xEF\xBF\xBD") return pos;
        pos += std::max<std::size_t>(length, 1);
    }
    return bytes.size();
}

// The view's value of one root item.
json::Value item_json(const toml::table& table, const TomlRoot& root, std::string_view text, std::string_view key) {
    const toml::node* node = table.get(key);
    if (!node) return nullptr;
    if (const auto* s = node->as_string()) return s->get();
    if (const auto* i = node->as_integer()) return i->get();
    if (const auto* b = node->as_boolean()) return b->get();
    // Anything else is shown as its TOML text as the file spells it.
    if (const auto* entry = find_root_key(root, key))
        return std::string(unicode::trim_whitespace(text.substr(entry->value_begin, entry->value_end - entry->value_begin)));
    std::ostringstream printed;
    node->visit([&](const auto& item) { printed << item; });
    return std::string(unicode::trim_whitespace(printed.str()));
}

Result<void> check_string(const toml::table& table, std::string_view key) {
    if (const auto* node = table.get(key); node && !node->is_string())
        return fail(fmt::format("Codex {} must be a string.", key));
    return {};
}

struct Checked {
    toml::table table;
    ParsedCodex document;
};

Result<Checked> check_codex(std::string_view bytes) {
    if (const auto bad = first_invalid_utf8(bytes); bad < bytes.size())
        return fail(fmt::format("Codex configuration was not UTF-8: invalid UTF-8 sequence at byte {}", bad));
    auto parsed = parse_toml(bytes);
    if (!parsed) return fail(fmt::format("Codex configuration was not valid TOML: {}", parsed.error()));
    toml::table table = std::move(*parsed);
    TRY(check_string(table, "sandbox_mode"));
    TRY(check_string(table, "approvals_reviewer"));
    TRY(check_string(table, "default_permissions"));
    if (const auto* policy = table.get("approval_policy");
        policy && !policy->is_string() && !(policy->is_table() && policy->as_table()->is_inline()))
        return fail("Codex approval_policy must be a string or granular inline table.");
    if (table.contains("default_permissions") && table.contains("sandbox_mode"))
        return fail(
            "Codex configuration mixes default_permissions with legacy sandbox_mode; the runtime does not permit "
            "both permission systems in one session.");
    auto root = scan_toml_root(bytes);
    if (!root) return fail(fmt::format("Codex configuration could not be scanned for editing: {}", root.error()));

    ParsedCodex document;
    document.text = std::string(bytes);
    document.root = std::move(*root);
    document.view = json::Value::object();
    document.view["approvalPolicy"] = item_json(table, document.root, bytes, "approval_policy");
    document.view["approvalsReviewer"] = item_json(table, document.root, bytes, "approvals_reviewer");
    document.view["defaultPermissions"] = item_json(table, document.root, bytes, "default_permissions");
    document.view["sandboxMode"] = item_json(table, document.root, bytes, "sandbox_mode");
    document.has_default_permissions = table.contains("default_permissions");
    return Checked{std::move(table), std::move(document)};
}

}  // namespace

Result<ParsedCodex> parse_codex(std::string_view bytes) {
    auto checked = TRY(check_codex(bytes));
    return std::move(checked.document);
}

Result<LoadedCodex> load_codex(const std::filesystem::path& path) {
    auto bytes = TRY(read_config_bytes(path));
    if (!bytes) return LoadedCodex{std::nullopt, TRY(parse_codex(""))};
    auto document = TRY(parse_codex(*bytes));
    return LoadedCodex{std::move(bytes), std::move(document)};
}

RuntimePermissionRead read_codex(const std::filesystem::path& path) {
    auto loaded = load_codex(path);
    if (!loaded) return unavailable_read(CODEX, path, loaded.error());
    struct stat st {};
    std::string detail =
        ::lstat(path.c_str(), &st) != 0
            ? "Codex's user configuration file does not exist yet; runtime defaults are in effect and a verified "
              "write can create it."
            : "Read and fully parsed Codex's runtime-owned configuration file. These values are defaults for new "
              "sessions; a running parent turn's live permission override takes precedence for spawned subagents.";
    return RuntimePermissionRead{std::string(CODEX), path, std::move(detail), std::move(loaded->document.view),
                                 false};
}

Result<std::string> edit_codex(const ParsedCodex& document, const CodexChange& change) {
    const std::string& text = document.text;
    std::vector<std::pair<std::string_view, std::string>> sets;
    if (change.approval_policy) sets.emplace_back("approval_policy", *change.approval_policy);
    if (change.sandbox_mode) sets.emplace_back("sandbox_mode", *change.sandbox_mode);
    if (change.approvals_reviewer) sets.emplace_back("approvals_reviewer", *change.approvals_reviewer);

    struct Replacement {
        std::size_t begin, end;
        std::string bytes;
    };
    std::vector<Replacement> replacements;
    const std::string_view eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string added;
    for (const auto& [key, value] : sets) {
        if (const auto* entry = find_root_key(document.root, key)) {
            replacements.push_back({entry->value_begin, entry->value_end, toml_basic_string(value)});
        } else {
            added += fmt::format("{} = {}{}", key, toml_basic_string(value), eol);
        }
    }
    if (!added.empty()) {
        // After the last key/value line of the root table; at the end of the
        // file only when the root reaches it (else the line would land in the
        // last table).
        const std::size_t at =
            document.root.entries.empty() ? document.root.root_end : document.root.entries.back().line_end;
        if (at > 0 && text[at - 1] != '\n') added.insert(0, eol);
        replacements.push_back({at, at, std::move(added)});
    }
    std::sort(replacements.begin(), replacements.end(),
              [](const Replacement& a, const Replacement& b) { return a.begin > b.begin; });
    std::string edited = text;
    for (const auto& r : replacements) edited.replace(r.begin, r.end - r.begin, r.bytes);

    // The edit must change nothing but the target keys.
    auto before = parse_toml(text);
    auto after = parse_toml(edited);
    if (!before || !after)
        return fail("Codex configuration could not be edited in place: the edited text is not valid TOML.");
    for (const auto& [key, value] : sets) before->insert_or_assign(key, value);
    if (*before != *after)
        return fail("Codex configuration could not be edited in place: the edited text changes other settings.");
    return edited;
}

}  // namespace talix::runtime_permissions
