#include "ondova/transport/web_url.h"

#include <fmt/format.h>

#include <vector>

#include "base/unicode.h"

namespace talix::ondova::transport {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class EncodeSet { fragment, query, special_query, path, userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    const auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::fragment:
            return in(" \"<>`");
        case EncodeSet::query:
            return in(" \"#<>");
        case EncodeSet::special_query:
            return in(" \"#<>'");
        case EncodeSet::path:
            return in(" \"#<>?`{}");
        case EncodeSet::userinfo:
            return in(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out += fmt::format("%{:02X}", c);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x").
// Values past 2^32 saturate: every such value is refused later anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    } else if (text.size() >= 2 && text[0] == '0') {
        text.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
    }
    return value;
}

bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool digits = !last.empty();
    for (const char c : last) digits = digits && is_ascii_digit(c);
    return digits || ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const auto number = ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::size_t n = numbers.size();
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
    const auto end = [&](std::size_t i) { return i >= input.size(); };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (!end(p)) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !end(p) && hex_value(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.' && !end(p)) {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!end(p)) {
                std::optional<unsigned> part;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return std::nullopt;
                    }
                }
                if (end(p) || !is_ascii_digit(at(p))) return std::nullopt;
                while (!end(p) && is_ascii_digit(at(p))) {
                    const unsigned digit = static_cast<unsigned>(at(p) - '0');
                    if (!part) {
                        part = digit;
                    } else if (*part == 0) {
                        return std::nullopt;
                    } else {
                        part = *part * 10 + digit;
                    }
                    if (*part > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (!end(p) && at(p) == ':') {
            ++p;
            if (end(p)) return std::nullopt;
        } else if (!end(p)) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

bool is_forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool parse_host(std::string_view input, WebUrl& url) {
    if (input.empty()) return false;
    if (input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return false;
        url.ipv6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!url.ipv6) return false;
        url.host = serialize_ipv6(*url.ipv6);
        return true;
    }
    std::string domain = percent_decode(input);
    for (char& c : domain) {
        // Mapping non-ASCII names (IDNA) is not done: such hosts are refused.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        c = unicode::ascii_lower(c);
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return false;
    }
    if (domain.empty()) return false;
    for (const std::string_view label : split(domain, '.')) {
        if (label.starts_with("xn--")) return false;
    }
    if (ends_in_number(domain)) {
        url.ipv4 = parse_ipv4(domain);
        if (!url.ipv4) return false;
        const std::uint32_t a = *url.ipv4;
        url.host = fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
        return true;
    }
    url.host = std::move(domain);
    return true;
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view s) {
    std::string lower(s);
    for (char& c : lower) c = unicode::ascii_lower(c);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

std::string parse_path(std::string_view input) {
    if (!input.empty() && (input.front() == '/' || input.front() == '\\')) input.remove_prefix(1);
    std::vector<std::string> segments;
    std::string buffer;
    for (std::size_t i = 0; i <= input.size(); ++i) {
        const bool at_end = i == input.size();
        const bool slash = !at_end && (input[i] == '/' || input[i] == '\\');
        if (at_end || slash) {
            if (is_double_dot(buffer)) {
                if (!segments.empty()) segments.pop_back();
                if (!slash) segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (!slash) segments.emplace_back();
            } else {
                segments.push_back(std::move(buffer));
            }
            buffer.clear();
        } else {
            buffer += percent_encode(input.substr(i, 1), EncodeSet::path);
        }
    }
    std::string path;
    for (const std::string& segment : segments) path += "/" + segment;
    return path.empty() ? "/" : path;
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view text) {
    if (!unicode::is_valid_utf8(text)) return std::nullopt;
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (const char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    }

    WebUrl url;
    std::size_t p = 0;
    if (input.empty() || !is_ascii_alpha(input[0])) return std::nullopt;
    while (p < input.size() && (is_ascii_alpha(input[p]) || is_ascii_digit(input[p]) || input[p] == '+' ||
                                input[p] == '-' || input[p] == '.')) {
        url.scheme += unicode::ascii_lower(input[p]);
        ++p;
    }
    if (p == input.size() || input[p] != ':') return std::nullopt;
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    ++p;
    while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;

    const std::size_t authority_end = std::min(input.find_first_of("/\\?#", p), input.size());
    const std::string_view authority = std::string_view(input).substr(p, authority_end - p);
    std::string_view host_port = authority;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::string_view::npos) {
            url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
        }
        host_port = authority.substr(at + 1);
    }
    std::size_t port_colon = std::string_view::npos;
    bool inside_brackets = false;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        if (host_port[i] == '[') inside_brackets = true;
        if (host_port[i] == ']') inside_brackets = false;
        if (host_port[i] == ':' && !inside_brackets) {
            port_colon = i;
            break;
        }
    }
    if (!parse_host(host_port.substr(0, port_colon), url)) return std::nullopt;
    if (port_colon != std::string_view::npos) {
        const std::string_view port = host_port.substr(port_colon + 1);
        std::uint32_t value = 0;
        for (const char c : port) {
            if (!is_ascii_digit(c)) return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535) return std::nullopt;
        }
        const std::uint32_t default_port = url.scheme == "http" ? 80 : 443;
        if (!port.empty() && value != default_port) url.port = static_cast<std::uint16_t>(value);
    }

    const std::string_view rest = std::string_view(input).substr(authority_end);
    const std::size_t hash = rest.find('#');
    const std::string_view before_fragment = rest.substr(0, hash);
    if (hash != std::string_view::npos) url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
    const std::size_t question = before_fragment.find('?');
    if (question != std::string_view::npos) {
        url.query = percent_encode(before_fragment.substr(question + 1), EncodeSet::special_query);
    }
    url.path = parse_path(before_fragment.substr(0, question));
    return url;
}

std::string serialize_web_url(const WebUrl& url) {
    std::string out = url.scheme + "://";
    if (!url.username.empty() || !url.password.empty()) {
        out += url.username;
        if (!url.password.empty()) out += ":" + url.password;
        out += "@";
    }
    out += url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
    out += url.path;
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

}  // namespace talix::ondova::transport
