// The two onboarding notes of the vault ("context/about-me.md" and
// "context/about-business.md") as the memory command state reads them for
// identity documents and prompts: a narrow read of the note index and at most
// two files, locally or over ssh. It never fails; whatever cannot be read is
// left out. Stateless; any thread; blocking (one ssh run per remote note).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace talix::memory::vault {

// Characters (not bytes) of a note's content that a section keeps.
inline constexpr std::size_t ONBOARDING_CONTENT_LIMIT = 20000;

struct OnboardingVaultSection {
    std::string key;
    std::string label;
    std::vector<std::string> categories;
    std::string content;
    // The note's hash in the index, not of the text read now.
    std::string source_hash;

    friend bool operator==(const OnboardingVaultSection&, const OnboardingVaultSection&) = default;
};

// The sections found, in table order. A local note is read only when its
// real path lies inside the vault folder's.
[[nodiscard]] std::vector<OnboardingVaultSection> onboarding_vault_sections_at(const std::filesystem::path& root);

}  // namespace talix::memory::vault
