#include "memory/vault/onboarding.h"

#include <array>
#include <optional>

#include "base/unicode.h"
#include "machines/ssh.h"
#include "memory/vault/note_index.h"
#include "memory/vault/vault_files.h"
#include "storage/sqlite.h"
#include "workspace/database.h"

namespace talix::memory::vault {

namespace {

struct SectionRow {
    std::string_view relative_path;
    std::string_view key;
    std::string_view label;
    std::array<std::string_view, 2> categories;
};

constexpr std::array<SectionRow, 2> SECTIONS = {{
    {"context/about-me.md", "about_me", "About me", {"identity", "preferences"}},
    {"context/about-business.md", "about_business", "About business", {"business", "tools"}},
}};

struct VaultRow {
    std::string connector_kind = "local_folder";
    std::optional<std::string> machine_id;
    std::optional<std::string> root_path;
};

std::optional<std::string> read_local(const std::optional<std::string>& root_path, const std::string& path) {
    if (!root_path) return std::nullopt;
    auto real_root = real_vault_root(*root_path);
    if (!real_root) return std::nullopt;
    auto real = confined_note_path(*real_root, path);
    if (!real) return std::nullopt;
    auto content = read_regular_file(*real);
    if (!content || !unicode::is_valid_utf8(*content)) return std::nullopt;
    return std::move(*content);
}

std::optional<std::string> read_remote(const std::string& host, const std::string& path) {
    auto target = checked_ssh_target(host);
    if (!target) return std::nullopt;
    auto output = machines::ssh_command_raw(target->checked, "cat -- " + machines::sh_quote(path));
    if (!output || !output->success) return std::nullopt;
    return std::move(output->stdout_text);
}

std::string first_characters(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    std::size_t end = text.size();
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (count == limit) {
            end = pos;
            break;
        }
        std::size_t length = 0;
        (void)unicode::decode_at(text, pos, length);
        pos += length;
        ++count;
    }
    return text.substr(0, end);
}

// nullopt when the database cannot answer (the whole answer is then empty).
std::optional<std::vector<OnboardingVaultSection>> read_sections(const std::filesystem::path& root) {
    auto opened = workspace::open_database(root);
    if (!opened) return std::nullopt;
    storage::Connection& db = *opened;
    auto vault_row = db.query_one(
        "SELECT connector_kind, machine_id, root_path FROM memory_vault WHERE id = 'default'",
        [](const storage::Statement& s) {
            return VaultRow{s.column_text(0), s.column_optional_text(1), s.column_optional_text(2)};
        });
    if (!vault_row) return std::nullopt;
    // A workspace without a stored vault reads its default local folder.
    const VaultRow vault = vault_row->value_or(VaultRow{"local_folder", std::nullopt, (root / "memory" / "vault").string()});

    std::vector<OnboardingVaultSection> out;
    for (const SectionRow& section : SECTIONS) {
        auto note = db.query_one("SELECT path, hash FROM memory_notes WHERE relative_path = ?1",
                                 [](const storage::Statement& s) {
                                     return std::pair<std::string, std::string>(s.column_text(0), s.column_text(1));
                                 },
                                 section.relative_path);
        if (!note) return std::nullopt;
        if (!*note) continue;
        const auto& [path, hash] = **note;

        std::optional<std::string> content;
        if (vault.connector_kind != ATTACHED_MACHINE) {
            content = read_local(vault.root_path, path);
        } else if (vault.machine_id) {
            auto host = db.query_one("SELECT ssh_host FROM machines WHERE id = ?1",
                                     [](const storage::Statement& s) { return s.column_optional_text(0); },
                                     *vault.machine_id);
            if (!host) return std::nullopt;
            if (*host && **host && !unicode::trim_whitespace(***host).empty()) content = read_remote(***host, path);
        }
        if (!content) continue;
        std::string kept = first_characters(*content, ONBOARDING_CONTENT_LIMIT);
        if (unicode::trim_whitespace(kept).empty()) continue;
        out.push_back(OnboardingVaultSection{std::string(section.key),
                                             std::string(section.label),
                                             {std::string(section.categories[0]), std::string(section.categories[1])},
                                             std::move(kept),
                                             hash});
    }
    return out;
}

}  // namespace

std::vector<OnboardingVaultSection> onboarding_vault_sections_at(const std::filesystem::path& root) {
    return read_sections(root).value_or(std::vector<OnboardingVaultSection>{});
}

}  // namespace talix::memory::vault
