// Fuzz target: the agent-system probe output parser (machines/agent_discovery.h).
// The text comes from another machine's shell. The parser never fails and
// every finding it returns keeps its promises: ids are "system-" slugs,
// confidence stays within 0..95, evidence is unique and never blank, systems
// come out ordered, and parsing is a pure function of the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "machines/agent_discovery.h"

namespace {

using talix::fuzz::check;
namespace m = talix::machines;

void check_evidence(const std::vector<std::string>& evidence) {
    std::set<std::string> seen;
    for (const std::string& item : evidence) {
        check(!talix::unicode::is_blank(item), "a blank evidence item was kept");
        check(seen.insert(item).second, "an evidence item was kept twice");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const m::AgentDiscoveryOutput out = m::parse_agent_discovery_output(text);
    for (std::size_t i = 0; i < out.systems.size(); ++i) {
        const m::DiscoveredAgentSystem& s = out.systems[i];
        check(s.id.starts_with("system-"), "a system id lacks its prefix");
        check(s.confidence >= 45 && s.confidence <= 95, "a confidence left its range");
        check(s.runtime != "Unknown", "an Unknown runtime was kept");
        check_evidence(s.evidence);
        if (i > 0) {
            const m::DiscoveredAgentSystem& p = out.systems[i - 1];
            check(p.confidence > s.confidence ||
                      (p.confidence == s.confidence &&
                       (p.runtime < s.runtime || (p.runtime == s.runtime && p.name <= s.name))),
                  "systems are out of order");
        }
        for (const m::DiscoveredAgent& a : s.agents) check(a.status == "candidate", "an agent is not a candidate");
    }
    for (const m::DiscoveredDashboard& d : out.dashboards) {
        check(!talix::unicode::is_blank(d.url), "a dashboard without an address was kept");
        check_evidence(d.evidence);
    }
    const m::AgentDiscoveryOutput again = m::parse_agent_discovery_output(text);
    check(again.systems == out.systems && again.dashboards == out.dashboards, "parsing is not repeatable");
    return 0;
}
