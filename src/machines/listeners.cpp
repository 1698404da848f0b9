#include "machines/listeners.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "base/unicode.h"

namespace talix::machines::local_machine {

namespace {

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r' ||
                                     line[pos] == '\v' || line[pos] == '\f'))
            ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && !(line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r' ||
                                      line[pos] == '\v' || line[pos] == '\f'))
            ++pos;
        if (pos > start) fields.push_back(line.substr(start, pos - start));
    }
    return fields;
}

template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        fn(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (unicode::ascii_lower(a[i]) != unicode::ascii_lower(b[i])) return false;
    return true;
}

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

// Bytes of a run of hexadecimal digit pairs, in text order.
std::optional<std::vector<unsigned char>> hex_bytes(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto high = hex_digit(hex[i]);
        auto low = hex_digit(hex[i + 1]);
        if (!high || !low) return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(*high * 16 + *low));
    }
    return bytes;
}

std::optional<std::uint16_t> hex_port(std::string_view hex) {
    if (hex.empty() || hex.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : hex) {
        auto digit = hex_digit(c);
        if (!digit) return std::nullopt;
        value = value * 16 + *digit;
    }
    return static_cast<std::uint16_t>(value);
}

// The kernel writes each 32-bit word in host (little-endian) byte order.
std::optional<std::string> proc_address(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    auto raw = hex_bytes(hex);
    if (!raw) return std::nullopt;
    std::array<unsigned char, 16> b{};
    for (std::size_t word = 0; word < raw->size() / 4; ++word)
        for (std::size_t i = 0; i < 4; ++i) b[word * 4 + i] = (*raw)[word * 4 + 3 - i];
    if (hex.size() == 8) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
    if (b[10] == 255 && b[11] == 255) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    // Every other address in its own compressed text form: writing them all
    // as "::" would count a socket bound only to a global or link-local
    // address as reachable on loopback.
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET6, b.data(), text.data(), text.size()) == nullptr) return std::nullopt;
    return std::string(text.data());
}

bool parse_decimal_port(std::string_view text, std::uint16_t& port) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

ListenerScan read_listeners(const LocalProbe& probe) {
    ListenerScan scan;
    std::optional<std::string> source;
    if (std::optional<std::string> table = probe.read_file("/proc/net/tcp")) {
        scan.listeners = parse_proc_net_tcp(*table);
        source = "/proc/net/tcp";
    }
    if (std::optional<std::string> table = probe.read_file("/proc/net/tcp6")) {
        for (Listener& listener : parse_proc_net_tcp(*table)) scan.listeners.push_back(std::move(listener));
        source = source ? "/proc/net/tcp + /proc/net/tcp6" : "/proc/net/tcp6";
    }
    if (scan.listeners.empty()) {
        if (std::optional<std::string> out = probe.run("ss", {"-H", "-ltn"})) {
            for (Listener& listener : parse_ss_listeners(*out)) scan.listeners.push_back(std::move(listener));
            source = "ss -H -ltn";
        }
    }
    if (scan.listeners.empty()) {
        if (std::optional<std::string> out = probe.run("netstat", {"-ano", "-p", "tcp"})) {
            for (Listener& listener : parse_netstat_listeners(*out)) scan.listeners.push_back(std::move(listener));
            source = "netstat -ano -p tcp";
        }
    }
    scan.source = source.value_or("no listener source available");
    return scan;
}

std::vector<Listener> parse_proc_net_tcp(std::string_view text) {
    std::vector<Listener> listeners;
    bool header = true;
    each_line(text, [&](std::string_view line) {
        if (header) {
            header = false;
            return;
        }
        const std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() < 4 || !equals_ascii_ci(fields[3], "0A")) return;
        const std::string_view local = fields[1];
        const std::size_t colon = local.find(':');
        if (colon == std::string_view::npos) return;
        auto port = hex_port(local.substr(colon + 1));
        if (!port) return;
        auto host = proc_address(local.substr(0, colon));
        if (!host) return;
        listeners.push_back(Listener{std::move(*host), *port});
    });
    return listeners;
}

std::vector<Listener> parse_ss_listeners(std::string_view text) {
    std::vector<Listener> listeners;
    each_line(text, [&](std::string_view line) {
        const std::vector<std::string_view> fields = split_fields(line);
        if (fields.empty()) return;
        std::size_t start = 0;
        if (equals_ascii_ci(fields[0], "LISTEN")) {
            start = 1;
        } else {
            bool any = false;
            for (std::string_view field : fields) any = any || field.find(':') != std::string_view::npos;
            if (!any) return;
        }
        for (std::size_t i = start; i < fields.size(); ++i) {
            if (fields[i].find(':') == std::string_view::npos || fields[i].ends_with(":*")) continue;
            if (auto split = split_address_port(fields[i])) listeners.push_back(Listener{split->first, split->second});
            return;
        }
    });
    return listeners;
}

std::vector<Listener> parse_netstat_listeners(std::string_view text) {
    std::vector<Listener> listeners;
    each_line(text, [&](std::string_view line) {
        const std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() < 4 || !equals_ascii_ci(fields[0], "tcp")) return;
        bool listening = false;
        for (std::string_view field : fields) listening = listening || equals_ascii_ci(field, "listening");
        if (!listening) return;
        if (auto split = split_address_port(fields[1])) listeners.push_back(Listener{split->first, split->second});
    });
    return listeners;
}

std::optional<std::pair<std::string, std::uint16_t>> split_address_port(std::string_view text) {
    text = unicode::trim_whitespace(text);
    std::string_view host;
    std::string_view port_text;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    std::uint16_t port = 0;
    if (!parse_decimal_port(port_text, port)) return std::nullopt;
    return std::make_pair(std::string(host), port);
}

bool is_reachable_on_loopback(const std::vector<Listener>& listeners, std::uint16_t port) {
    for (const Listener& listener : listeners) {
        if (listener.port != port) continue;
        const std::string& h = listener.host;
        if (h == "*" || h == "::" || h == "::1" || h == "0.0.0.0" || h == "127.0.0.1") return true;
    }
    return false;
}

}  // namespace talix::machines::local_machine
