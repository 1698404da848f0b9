// Agent ids of the Kelda runtimes and the setup tool's detection report, as
// text: the installation id's form, the safe host name, retry suffixes, the
// matching of an agent id to a base and the next free id. Pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace talix::kelda {

// 16 or 32 hexadecimal digits, either case.
[[nodiscard]] bool is_installation_id(std::string_view text);
[[nodiscard]] std::string safe_kelda_hostname(std::string_view host);
[[nodiscard]] std::optional<std::string> kelda_retry_suffix(std::string_view base, std::string_view candidate);
[[nodiscard]] bool kelda_agent_id_matches(std::string_view candidate, std::string_view base);
[[nodiscard]] bool kelda_agent_id_matches_any(std::string_view candidate, const std::vector<std::string>& bases);
// The agent id for a new key over all the owner's agent ids (any state).
[[nodiscard]] std::string next_kelda_agent_id(const std::vector<std::string>& agent_ids,
                                              std::string_view primary_base);
// The runtime ids a detection report marks installed; nothing when the
// text is not a JSON object with an object "runtimes".
[[nodiscard]] std::optional<std::set<std::string>> read_detection_report(std::string_view text);

}  // namespace talix::kelda
