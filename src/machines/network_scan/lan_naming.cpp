#include "machines/network_scan/lan_naming.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include "base/unicode.h"
#include "host_process/host_process.h"
#include "machines/network_scan/parallel_map.h"
#include "process/capture.h"
#include "process/command.h"
#include "process/lossy_utf8.h"

namespace talix::machines::network_scan {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string_view strip_both_ends(std::string_view text, std::string_view characters) {
    while (!text.empty() && characters.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
    return text;
}

std::optional<std::string> home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::string(entry->pw_dir);
    return std::nullopt;
}

// `getent <database> <key>` bounded as every lookup of the naming is: its
// deadline, its output cap, and the scan's cancel, which stops it at once.
std::optional<std::string> bounded_getent(std::string_view database, const std::string& key,
                                          const std::atomic<bool>* cancel) {
    if (cancel && cancel->load()) return std::nullopt;
    process::Command command = host_process::host_command("getent");
    command.args({std::string(database), key});
    command.set_stdin(process::Stdio::null());
    process::CaptureLimits limits;
    limits.stdout_cap = MAX_GETENT_OUTPUT_BYTES;
    limits.stderr_cap = 4096;
    limits.deadline = std::chrono::steady_clock::now() + GETENT_TIMEOUT;
    limits.grace = std::chrono::milliseconds(500);
    limits.cancel = cancel;
    auto captured = process::run_captured(command, limits);
    if (!captured || captured->timed_out || captured->cancelled) return std::nullopt;
    return std::move(captured->stdout_bytes);
}

std::vector<std::uint32_t> resolve_ipv4(const std::string& name, const std::atomic<bool>* cancel) {
    // A name that getent would read as an option is no host name.
    if (name.empty() || name.front() == '-') return {};
    const auto output = bounded_getent("ahostsv4", name, cancel);
    if (!output) return {};
    return parse_getent_ahosts_output(*output);
}

bool is_ip_address(const std::string& text) {
    in6_addr buffer{};
    return ::inet_pton(AF_INET, text.c_str(), &buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

}  // namespace

std::string read_user_ssh_config() {
    const auto home = home_folder();
    if (!home) return {};
    std::ifstream file(*home + "/.ssh/config", std::ios::binary);
    if (!file) return {};
    std::string text;
    char buffer[16384];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(file.gcount()));
        if (text.size() > MAX_SSH_CONFIG_BYTES) return {};
    }
    if (process::lossy_utf8(text) != text) return {};
    return text;
}

std::vector<SshConfigHost> parse_ssh_config_hosts(std::string_view text) {
    std::vector<SshConfigHost> blocks;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = unicode::trim_whitespace(line);
        if (line.empty() || line.front() == '#') {
            if (end == text.size()) break;
            continue;
        }
        const auto words = split_words(line);
        if (!words.empty()) {
            std::string_view keyword = words[0];
            while (!keyword.empty() && keyword.back() == '=') keyword.remove_suffix(1);
            const std::string lowered = unicode::ascii_lower(keyword);
            if (lowered == "host") {
                SshConfigHost block;
                for (std::size_t i = 1; i < words.size(); ++i) {
                    const std::string_view alias = strip_both_ends(words[i], "\"");
                    if (alias.empty() || alias == "=" || alias.find_first_of("*?!") != std::string_view::npos)
                        continue;
                    block.aliases.emplace_back(alias);
                }
                blocks.push_back(std::move(block));
            } else if (lowered == "hostname" && !blocks.empty() && !blocks.back().hostname && words.size() > 1) {
                const std::string_view value = strip_both_ends(words[1], "\"=");
                if (!value.empty()) blocks.back().hostname = std::string(value);
            }
        }
        if (end == text.size()) break;
    }
    std::erase_if(blocks, [](const SshConfigHost& block) { return block.aliases.empty(); });
    return blocks;
}

std::vector<std::string> known_machine_names(const std::vector<SshConfigHost>& hosts,
                                             const std::vector<std::string>& machine_ssh_hosts) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    auto add = [&](std::string_view text) {
        const std::string_view trimmed = unicode::trim_whitespace(text);
        if (trimmed.empty() || parse_ipv4(trimmed)) return;
        if (taken.insert(unicode::ascii_lower(trimmed)).second) names.emplace_back(trimmed);
    };
    for (const auto& block : hosts) {
        for (const auto& alias : block.aliases) add(alias);
        if (block.hostname) add(*block.hostname);
    }
    for (const auto& host : machine_ssh_hosts) add(host);
    if (names.size() > MAX_KNOWN_NAMES) names.resize(MAX_KNOWN_NAMES);
    return names;
}

std::vector<KnownNameAddresses> resolve_known_name_directory(const std::vector<std::string>& names,
                                                             const std::atomic<bool>* cancel) {
    std::vector<KnownNameAddresses> directory;
    if (names.empty()) return directory;
    auto lookup = std::make_shared<const std::function<KnownNameAddresses(std::string&)>>([cancel](std::string& name) {
        KnownNameAddresses entry{.name = name, .direct = resolve_ipv4(name, cancel)};
        if (name.find('.') == std::string::npos) entry.local = resolve_ipv4(name + ".local", cancel);
        return entry;
    });
    for (auto& slot : map_parallel(names, lookup))
        if (slot) directory.push_back(std::move(*slot));
    return directory;
}

std::map<std::uint32_t, LanName> build_name_map(const std::vector<KnownNameAddresses>& directory) {
    std::map<std::uint32_t, LanName> names;
    for (const auto& entry : directory)
        for (const std::uint32_t address : entry.direct)
            names.try_emplace(address, LanName{.name = entry.name, .source = "known host"});
    for (const auto& entry : directory)
        for (const std::uint32_t address : entry.local)
            names.insert_or_assign(address, LanName{.name = entry.name, .source = "mDNS"});
    return names;
}

std::map<std::uint32_t, std::string> ssh_config_address_names(const std::vector<SshConfigHost>& hosts) {
    std::map<std::uint32_t, std::string> names;
    for (const auto& block : hosts) {
        if (!block.hostname || block.aliases.empty()) continue;
        if (const auto address = parse_ipv4(*block.hostname)) names.insert_or_assign(*address, block.aliases.front());
    }
    return names;
}

std::optional<std::string> parse_getent_hosts_output(std::string_view output) {
    const std::string text = process::lossy_utf8(output);
    const auto words = split_words(text);
    if (words.size() < 2) return std::nullopt;
    std::string word(unicode::trim_whitespace(words[1]));
    if (word.empty() || is_ip_address(word)) return std::nullopt;
    return word;
}

std::vector<std::uint32_t> parse_getent_ahosts_output(std::string_view output) {
    std::vector<std::uint32_t> addresses;
    std::set<std::uint32_t> seen;
    const std::string text = process::lossy_utf8(output);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const auto words = split_words(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (words.empty()) continue;
        // One line per socket type of each address; keep the first.
        if (const auto address = parse_ipv4(words[0]); address && seen.insert(*address).second)
            addresses.push_back(*address);
    }
    return addresses;
}

std::optional<std::string> reverse_dns_name(std::uint32_t address, const std::atomic<bool>* cancel) {
    const auto output = bounded_getent("hosts", format_ipv4(address), cancel);
    if (!output) return std::nullopt;
    return parse_getent_hosts_output(*output);
}

std::string short_host_name(std::string_view name) {
    const std::string_view trimmed = unicode::trim_whitespace(name);
    std::string_view stripped = trimmed;
    while (!stripped.empty() && stripped.back() == '.') stripped.remove_suffix(1);
    const std::string_view first = stripped.substr(0, stripped.find('.'));
    return std::string(first.empty() ? trimmed : first);
}

void name_lan_candidates(std::vector<LocalNetworkCandidate>& candidates, std::string_view ssh_config,
                         const std::vector<std::string>& machine_ssh_hosts, const std::atomic<bool>* cancel) {
    const auto cancelled = [cancel] { return cancel && cancel->load(); };
    if (candidates.empty() || cancelled()) return;
    const auto hosts = parse_ssh_config_hosts(ssh_config);
    const auto name_map =
        build_name_map(resolve_known_name_directory(known_machine_names(hosts, machine_ssh_hosts), cancel));
    const auto ssh_names = ssh_config_address_names(hosts);
    // A cancelled scan answers with the hosts as found, unnamed.
    if (cancelled()) return;

    std::vector<std::optional<std::uint32_t>> addresses;
    addresses.reserve(candidates.size());
    for (const auto& candidate : candidates) addresses.push_back(parse_ipv4(candidate.address));
    auto reverse = std::make_shared<const std::function<std::optional<std::string>(std::optional<std::uint32_t>&)>>(
        [cancel](std::optional<std::uint32_t>& address) -> std::optional<std::string> {
            return address ? reverse_dns_name(*address, cancel) : std::nullopt;
        });
    const auto reverse_names = map_parallel(addresses, reverse);
    if (cancelled()) return;

    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!addresses[i]) continue;
        const std::uint32_t address = *addresses[i];
        std::optional<std::pair<std::string, std::string>> chosen;
        const auto named = name_map.find(address);
        if (named != name_map.end() && named->second.source == "mDNS") {
            chosen.emplace(named->second.name, "mDNS");
        } else if (i < reverse_names.size() && reverse_names[i] && *reverse_names[i]) {
            chosen.emplace(**reverse_names[i], "reverse DNS");
        } else if (const auto ssh = ssh_names.find(address); ssh != ssh_names.end()) {
            chosen.emplace(ssh->second, "SSH config");
        } else if (named != name_map.end()) {
            chosen.emplace(named->second.name, "known host");
        }
        if (!chosen) continue;
        candidates[i].hostname = short_host_name(chosen->first);
        candidates[i].hostname_source = chosen->second;
    }
}

}  // namespace talix::machines::network_scan
