#include "velmarr/state/commands/discovery.h"

#include "base/unicode.h"
#include "velmarr/backends/output.h"
#include "velmarr/backends/remote.h"

namespace talix::velmarr::commands {

using dispatcher::field;
using dispatcher::FieldRow;
using dispatcher::Presence;
using dispatcher::RecordTable;
using dispatcher::UnknownKeys;

const RecordTable& record_table(const CodingProjectCandidate*) {
    using C = CodingProjectCandidate;
    static constexpr FieldRow FIELDS[] = {
        field<&C::name>("name", Presence::required),
        field<&C::path>("path", Presence::required),
    };
    static constexpr RecordTable TABLE{"CodingProjectCandidate", FIELDS, UnknownKeys::skip};
    return TABLE;
}

const RecordTable& record_table(const CodingProjectDiscovery*) {
    using D = CodingProjectDiscovery;
    static constexpr FieldRow FIELDS[] = {
        field<&D::host>("host", Presence::required),
        field<&D::projects>("projects", Presence::required),
    };
    static constexpr RecordTable TABLE{"CodingProjectDiscovery", FIELDS, UnknownKeys::skip};
    return TABLE;
}

namespace {

// The last component of a path (trailing slashes ignored), or "Project".
std::string project_name(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return "Project";
    return std::string(name);
}

}  // namespace

std::vector<CodingProjectCandidate> project_candidates(std::string_view output) {
    std::vector<CodingProjectCandidate> out;
    std::size_t start = 0;
    while (start <= output.size() && out.size() < DISCOVERED_PROJECT_LIMIT) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = unicode::trim_whitespace(line);
        if (!line.empty()) out.push_back({project_name(line), std::string(line)});
        if (end == output.size()) break;
        start = end + 1;
    }
    return out;
}

Result<CodingProjectDiscovery> discover_projects(std::string_view source_host) {
    const std::string host = TRY(validate_velmarr_ssh_target(source_host));
    const auto listing = TRY(remote_command_output(host, PROJECT_DISCOVERY_COMMAND));
    if (!listing.success) {
        const std::string reason = sanitize_output(listing.stderr_text, 320);
        if (!reason.empty()) return fail("TALIX OS could not search " + host + ": " + reason);
        return fail("TALIX OS could not search for projects on " + host + ".");
    }
    return CodingProjectDiscovery{host, project_candidates(listing.stdout_text)};
}

}  // namespace talix::velmarr::commands
