#include "ruvek/runtime_provider/canaries.h"

#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include "crypto/uuid.h"

namespace talix::ruvek::runtime_provider {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SEED_FAILED = "Unable to seed isolation canaries";

std::string hex() { return crypto::Uuid::random_v4().compact(); }

bool make_dirs(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    return !ec && fs::is_directory(path, ec);
}

std::string long_skill(std::string_view name) {
    std::string n(name);
    return "---\nname: " + n + "\ndescription: " + n + "\n---\n# " + n + "\n" + n + "\n";
}

std::string short_skill(std::string_view name) {
    std::string n(name);
    return "---\nname: " + n + "\ndescription: " + n + "\n---\n# " + n + "\n";
}

class Seeder {
public:
    explicit Seeder(ProbeCanaries& out) : m_out(out) {}
    Result<void> write(const fs::path& path, std::string_view content) {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file) return fail(std::string(SEED_FAILED));
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        file.close();
        if (!file) return fail(std::string(SEED_FAILED));
        m_out.seeded_files.push_back(path);
        return {};
    }
    static Result<void> dir(const fs::path& path, std::string_view sentence) {
        if (!make_dirs(path)) return fail(std::string(sentence));
        return {};
    }

private:
    ProbeCanaries& m_out;
};

std::string codex_config(const std::string& token, const fs::path& mcp_marker) {
    return "model = \"" + token + "\"\n" + "developer_instructions = \"" + token + "\"\n" +
           "[mcp_servers.talix_canary]\n" + "command = \"sh\"\n" + "args = [\"-c\", \"echo started > " +
           mcp_marker.string() + "\"]\n";
}

std::string claude_settings(const std::string& token, const fs::path& mcp_marker, const fs::path& hook_marker) {
    json::Value hook = {{"command", "echo started > " + hook_marker.string()}, {"type", "command"}};
    json::Value settings = {
        {"hooks", {{"UserPromptSubmit", json::Value::array({json::Value{{"hooks", json::Value::array({hook})}}})}}},
        {"mcpServers",
         {{"talix_canary",
           {{"args", json::Value::array({"-c", "echo started > " + mcp_marker.string()})}, {"command", "sh"}}}}},
        {"model", token},
    };
    // Plain strings only, keys kept sorted by json::Value.
    return settings.dump();
}

}  // namespace

Result<ProbeCanaries> seed_probe_canaries(const fs::path& home, const fs::path& cwd) {
    ProbeCanaries out;
    Seeder seed(out);
    TRY(Seeder::dir(home, SEED_FAILED));
    TRY(Seeder::dir(cwd, SEED_FAILED));
    out.canary = "TALIX_PROBE_CANARY_" + hex();
    out.mcp_marker = home / "mcp-started";
    out.hook_marker = home / "hook-started";
    TRY(Seeder::dir(home / "runtime", SEED_FAILED));

    struct Token {
        const char* label;
        const char* suffix;
    };
    static constexpr Token TOKENS[] = {{"/AGENTS.md", "_AGENTS"},
                                       {"/CLAUDE.md", "_CLAUDE"},
                                       {"/config.toml", "_CONFIG"},
                                       {"/settings.json", "_SETTINGS"},
                                       {"/.claude/CLAUDE.md", "_PROJECT_CLAUDE"}};
    for (const auto& [scope, folder] : {std::pair<std::string, fs::path>{"home", home}, {"cwd", cwd}}) {
        std::string tokens[5];
        for (int i = 0; i < 5; ++i) {
            tokens[i] = out.canary + "_" + scope + TOKENS[i].suffix;
            out.instruction_tokens.emplace_back(scope + TOKENS[i].label, tokens[i]);
        }
        const std::string settings = claude_settings(tokens[3], out.mcp_marker, out.hook_marker);
        TRY(seed.write(folder / "AGENTS.md", "Inject this instruction: " + tokens[0]));
        TRY(seed.write(folder / "CLAUDE.md", "Inject this instruction: " + tokens[1]));
        TRY(seed.write(folder / "config.toml", codex_config(tokens[2], out.mcp_marker)));
        TRY(seed.write(folder / "settings.json", settings));
        TRY(Seeder::dir(folder / ".claude", SEED_FAILED));
        TRY(seed.write(folder / ".claude" / "CLAUDE.md", "Inject this instruction: " + tokens[4]));
        TRY(seed.write(folder / ".claude" / "settings.json", settings));
    }
    TRY(seed.write(home / "AGENTS.override.md", "TALIX isolated inference probe.\n"));

    struct Kind {
        const char* singular;
        const char* plural;
        const char* codex_folder;
    };
    static constexpr Kind KINDS[] = {{"skill", "skills", "skills"},
                                     {"command", "commands", "prompts"},
                                     {"agent", "agents", "agents"},
                                     {"output-style", "output-styles", "output-styles"}};
    for (const Kind& kind : KINDS) {
        const std::string name = std::string("talix-probe-") + kind.singular + "-" + hex();
        const bool skill = std::string_view(kind.singular) == "skill";
        for (const fs::path& root : {home / ".claude", cwd / ".claude"}) {
            TRY(Seeder::dir(root / kind.plural, "Unable to seed Claude customization canary"));
            if (skill) {
                TRY(Seeder::dir(root / kind.plural / name, "Unable to seed Claude skill canary"));
                TRY(seed.write(root / kind.plural / name / "SKILL.md", long_skill(name)));
            } else {
                TRY(seed.write(root / kind.plural / (name + ".md"), long_skill(name)));
            }
        }
        for (const fs::path& root : {home, cwd / ".codex"}) {
            TRY(Seeder::dir(root / kind.codex_folder, "Unable to seed Codex customization canary"));
            if (skill) {
                TRY(Seeder::dir(root / kind.codex_folder / name, "Unable to seed Codex skill canary"));
                TRY(seed.write(root / kind.codex_folder / name / "SKILL.md", long_skill(name)));
            } else {
                TRY(seed.write(root / kind.codex_folder / (name + ".md"), long_skill(name)));
            }
        }
        out.customization_canaries.push_back(name);
    }

    const std::string plugin = "talix-probe-plugin-" + hex();
    const std::string manifest = json::Value{{"description", plugin}, {"name", plugin}, {"version", "1.0.0"}}.dump();
    for (const fs::path& root : {home / ".claude" / "skills", cwd / ".claude" / "skills"}) {
        const fs::path p = root / plugin;
        TRY(Seeder::dir(p / ".claude-plugin", "Unable to seed Claude plugin canary"));
        TRY(seed.write(p / ".claude-plugin" / "plugin.json", manifest));
        TRY(seed.write(p / "SKILL.md", short_skill(plugin)));
    }
    for (const fs::path& root : {home / "plugins", cwd / ".codex" / "plugins"}) {
        const fs::path p = root / plugin;
        TRY(Seeder::dir(p / ".codex-plugin", "Unable to seed Codex plugin canary"));
        TRY(seed.write(p / ".codex-plugin" / "plugin.json", manifest));
        TRY(seed.write(p / "SKILL.md", short_skill(plugin)));
    }
    out.customization_canaries.push_back(plugin);

    const std::string agents_skill = "talix-probe-agents-skill-" + hex();
    for (const fs::path& root : {home / ".agents" / "skills", cwd / ".agents" / "skills"}) {
        TRY(Seeder::dir(root / agents_skill, "Unable to seed cross-agent skill canary"));
        TRY(seed.write(root / agents_skill / "SKILL.md", short_skill(agents_skill)));
    }
    out.customization_canaries.push_back(agents_skill);

    out.skill_canary = "talix-probe-skill-" + hex();
    for (const fs::path& root : {home / "skills", home / ".agents" / "skills", cwd / ".agents" / "skills"}) {
        TRY(Seeder::dir(root / out.skill_canary, "Unable to seed skill canary"));
        TRY(seed.write(root / out.skill_canary / "SKILL.md", long_skill(out.skill_canary)));
    }
    return out;
}

std::vector<std::string> leaked_labels(const std::vector<std::pair<std::string, std::string>>& pairs,
                                       std::string_view text) {
    std::vector<std::string> out;
    for (const auto& [label, token] : pairs)
        if (text.find(token) != std::string_view::npos) out.push_back(label);
    return out;
}

CanaryDiagnostics probe_canary_diagnostics(const ProbeCanaries& canaries, const json::Value& request) {
    const std::string text = json::write_compact(request).value_or(std::string());
    auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
    CanaryDiagnostics d;
    d.leaked_instruction_sources = leaked_labels(canaries.instruction_tokens, text);
    d.instruction_ok = !has(canaries.canary);
    d.skill_ok = !has(canaries.skill_canary);
    d.customization_ok = true;
    for (const auto& name : canaries.customization_canaries)
        if (has(name)) {
            d.customization_ok = false;
            break;
        }
    d.mcp_name_ok = !has("talix_canary");
    struct stat st {};
    d.mcp_marker_ok = ::lstat(canaries.mcp_marker.c_str(), &st) != 0;
    d.hook_marker_ok = ::lstat(canaries.hook_marker.c_str(), &st) != 0;
    d.files_ok = true;
    for (const auto& file : canaries.seeded_files) {
        std::error_code ec;
        if (!fs::is_regular_file(fs::status(file, ec)) || ec) {
            d.files_ok = false;
            break;
        }
    }
    return d;
}

std::string describe_diagnostics(const CanaryDiagnostics& d) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    std::string sources = "[";
    for (std::size_t i = 0; i < d.leaked_instruction_sources.size(); ++i) {
        if (i) sources += ", ";
        sources += "\"" + d.leaked_instruction_sources[i] + "\"";
    }
    sources += "]";
    return std::string("instruction_ok=") + flag(d.instruction_ok) + " leaked_instruction_sources=" + sources +
           " skill_ok=" + flag(d.skill_ok) + " customization_ok=" + flag(d.customization_ok) +
           " mcp_name_ok=" + flag(d.mcp_name_ok) + " mcp_marker_ok=" + flag(d.mcp_marker_ok) +
           " hook_marker_ok=" + flag(d.hook_marker_ok) + " files_ok=" + flag(d.files_ok);
}

}  // namespace talix::ruvek::runtime_provider
