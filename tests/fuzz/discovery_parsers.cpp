// Fuzz target: every parser of local discovery (machines/listeners.h,
// machines/discovery.h) over one input, and a whole discovery run through a
// probe that answers every file and program with it. The first byte picks
// the parser; the rest is its text. Properties: nothing crashes, ports come
// back in range and non-zero where the parser promises it, hosts are pieces
// of the input, ids are slugs, and discovery's proof keeps its fixed lines.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "machines/discovery.h"
#include "machines/listeners.h"
#include "process/lossy_utf8.h"

namespace {

namespace lm = talix::machines::local_machine;
using talix::fuzz::check;

// Every observation answered from the input (repaired to UTF-8, as the
// system probe's readers give it).
class InputProbe final : public lm::LocalProbe {
public:
    explicit InputProbe(std::string text) : m_text(std::move(text)) {}
    std::optional<std::string> hostname() const override { return m_text; }
    std::string os_label() const override { return "Linux"; }
    std::optional<std::string> home_dir() const override { return "/home/fuzz"; }
    std::optional<std::string> find_binary(const std::vector<std::string>&) const override { return "/usr/bin/dizido"; }
    std::optional<std::vector<std::string>> read_dir_names(const std::string&) const override {
        return std::vector<std::string>{".hidden", m_text};
    }
    std::optional<std::string> read_file(const std::string&) const override { return m_text; }
    std::optional<std::string> run(const std::string&, const std::vector<std::string>&) const override {
        return m_text;
    }

private:
    std::string m_text;
};

bool is_slug(std::string_view id) {
    if (!id.starts_with("dashboard-")) return false;
    id.remove_prefix(10);
    if (id.empty() || id.front() == '-' || id.back() == '-' || id.find("--") != std::string_view::npos) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 64 * 1024) return 0;
    const std::uint8_t pick = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (pick % 8) {
        case 0:
            for (const lm::Listener& listener : lm::parse_proc_net_tcp(text)) check(!listener.host.empty(), "empty host");
            break;
        case 1:
            for (const lm::Listener& listener : lm::parse_ss_listeners(text))
                check(text.find(listener.host) != std::string_view::npos, "ss host not from the input");
            for (const lm::Listener& listener : lm::parse_netstat_listeners(text))
                check(text.find(listener.host) != std::string_view::npos, "netstat host not from the input");
            break;
        case 2:
            if (auto split = lm::split_address_port(text))
                check(text.find(split->first) != std::string_view::npos, "split host not from the input");
            break;
        case 3:
            for (const lm::LocalUnit& unit : lm::parse_unit_list(text))
                check(unit.name.find('.') != std::string::npos, "unit name without a dot");
            (void)lm::parse_show_properties(text);
            break;
        case 4:
            if (auto found = lm::extract_host_port(text)) check(found->second != 0, "port 0 taken");
            break;
        case 5: {
            const lm::VersionOutput version = lm::parse_version_output(text, std::string("Install directory:"));
            if (version.version) check(!version.version->empty(), "empty version");
            (void)lm::normalize_host(text);
            break;
        }
        case 6:
            check(is_slug(lm::local_dashboard_id(text, "http://127.0.0.1:1")), "dashboard id is not a slug");
            break;
        default: {
            const InputProbe probe(talix::process::lossy_utf8(text));
            const lm::LocalMachineDiscovery found = lm::discover_with(probe, "t", lm::declared_local_services());
            check(found.proof.starts_with("mode=read-only local machine discovery\nsudo=false\npassword_used=false\n"),
                  "proof lost its fixed lines");
            for (const lm::LocalDashboardCandidate& candidate : found.dashboards)
                check(is_slug(candidate.id), "candidate id is not a slug");
            talix::json::Ordered out = found;
            (void)out.dump();
            break;
        }
    }
    return 0;
}
