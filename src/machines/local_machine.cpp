#include "machines/local_machine.h"

#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "base/unicode.h"
#include "process/lossy_utf8.h"

namespace talix::machines::local_machine {

namespace {

// A missing or unreadable file counts as empty: the next source is asked.
std::string file_text(const std::string& path) {
    auto bytes = files::read_file(path);
    return bytes ? process::lossy_utf8(*bytes) : std::string();
}

}  // namespace

std::optional<std::string> SystemProbe::env(const std::string& name) const {
    if (m_sources.environment) return m_sources.environment(name);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> SystemProbe::hostname() const {
    std::string from_file = file_text(m_sources.hostname_file);
    if (auto name = unicode::trim_whitespace(from_file); !name.empty()) return std::string(name);
    for (const char* variable : {"HOSTNAME", "COMPUTERNAME"}) {
        std::optional<std::string> value = env(variable);
        if (!value) continue;
        std::string text = process::lossy_utf8(*value);
        if (auto name = unicode::trim_whitespace(text); !name.empty()) return std::string(name);
    }
    return std::nullopt;
}

std::string SystemProbe::os_label() const {
    constexpr std::string_view KEY = "PRETTY_NAME=";
    const std::string text = file_text(m_sources.os_release_file);
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with(KEY)) continue;
        std::string_view value = unicode::trim_whitespace(line.substr(KEY.size()));
        while (value.starts_with('"')) value.remove_prefix(1);
        while (value.ends_with('"')) value.remove_suffix(1);
        if (!value.empty()) return std::string(value);
    }
    return "Linux";
}

}  // namespace talix::machines::local_machine
