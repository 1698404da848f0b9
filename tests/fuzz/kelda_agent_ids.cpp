// Agent id matching over arbitrary base and candidate texts (split at the
// first NUL): a base matches itself; a retry suffix is a canonical positive
// decimal that rebuilds the candidate; a match always starts with the base;
// the next agent id over a list holding the candidate is new and matches.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "kelda/text/agent_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix;
    const std::string_view input(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4096));
    const auto split = input.find('\0');
    const std::string base(input.substr(0, split));
    const std::string candidate(split == std::string_view::npos ? std::string_view() : input.substr(split + 1));

    fuzz::check(kelda::kelda_agent_id_matches(base, base), "a base matches itself");
    if (auto suffix = kelda::kelda_retry_suffix(base, candidate)) {
        fuzz::check(candidate == base + "." + *suffix, "the suffix rebuilds the candidate");
        fuzz::check(!suffix->empty() && (*suffix)[0] != '0', "the suffix has no sign or leading zero");
        fuzz::check(kelda::kelda_agent_id_matches(candidate, base), "a retry id matches");
    }
    if (kelda::kelda_agent_id_matches(candidate, base))
        fuzz::check(candidate.starts_with(base), "a match starts with the base");
    const std::vector<std::string> taken{candidate, base + ".1"};
    const auto next = kelda::next_kelda_agent_id(taken, base);
    fuzz::check(next != candidate && next != base + ".1", "the next id is not taken");
    fuzz::check(kelda::kelda_agent_id_matches(next, base), "the next id matches the base");
    return 0;
}
