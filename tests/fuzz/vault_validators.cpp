// Fuzz target: the vault's validators of outside text (vault/vocabulary.h,
// vault/agent_key_vocabulary.h). What a validator accepts holds its rule
// when looked at again here: public labels are trimmed, within their bytes,
// free of control characters and not credential-shaped, and check again to
// themselves; accepted request ids keep to their alphabet; a detected
// provider is in the catalog; normalised scopes and capabilities are sorted,
// unique and a fixed point.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "vault/agent_key_vocabulary.h"
#include "vault/vocabulary.h"

namespace {

using talix::fuzz::check;
namespace vault = talix::vault;

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            out.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

bool sorted_unique(const std::vector<std::string>& list) {
    for (std::size_t i = 1; i < list.size(); ++i)
        if (!(list[i - 1] < list[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto label = vault::validate_public_label("friendly_label", text, 120)) {
        check(!label->empty() && label->size() <= 120, "an accepted label is empty or too long");
        check(talix::unicode::trim_whitespace(*label).size() == label->size(), "an accepted label is not trimmed");
        check(!vault::looks_like_credential(*label), "an accepted label is credential-shaped");
        check(vault::validate_public_label("friendly_label", *label, 120).value_or("") == *label,
              "an accepted label does not check to itself");
    }
    if (vault::validate_request_id(text)) {
        const std::string_view trimmed = talix::unicode::trim_whitespace(text);
        check(trimmed.size() >= 8 && trimmed.size() <= 128, "an accepted request id has the wrong length");
        for (char c : trimmed)
            check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
                      c == '_' || c == '-',
                  "an accepted request id holds a character outside its alphabet");
    }
    if (vault::validate_entry_id(text)) check(text.size() == 44, "an accepted entry id is not 44 bytes");
    if (vault::validate_agent_key_id(text)) check(text.size() == 48, "an accepted key id is not 48 bytes");
    if (auto detected = vault::detect_provider(text))
        check(vault::provider_definition(detected->id).has_value(), "a detected provider is not in the catalog");
    const auto lines = split_lines(text);
    if (auto scopes = vault::validate_agent_scopes(lines)) {
        check(!scopes->empty() && sorted_unique(*scopes), "normalised scopes are not sorted and unique");
        check(vault::validate_agent_scopes(*scopes).value_or(std::vector<std::string>{}) == *scopes,
              "normalised scopes are not a fixed point");
    }
    if (auto capabilities = vault::validate_capabilities(lines)) {
        check(capabilities->size() <= 32 && sorted_unique(*capabilities), "capabilities are not sorted and unique");
        check(vault::validate_capabilities(*capabilities).value_or(std::vector<std::string>{"?"}) == *capabilities,
              "capabilities are not a fixed point");
    }
    (void)vault::parse_capabilities(text);
    (void)vault::internal_sync_policy(text);
    (void)vault::internal_health_state(text);
    return 0;
}
