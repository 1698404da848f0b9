// Fuzz target: shell quoting (machines/ssh.h). The quoted text is one shell
// word whose value is the input, byte for byte. Checked two ways: every input
// by reading the word here as POSIX sh reads quotes, and a sample of inputs by
// the real /bin/sh, which prints the word back with `printf %s`. The sample
// is every input whose mix of special bytes has not been through sh yet, and
// every SH_EVERY-th input besides, so the target keeps its speed.
//
// An input holding a NUL byte never goes to sh: a command line is passed as
// a C string, so nothing after a NUL could reach the shell. Such inputs are
// checked by the reading here only. (The program's own callers pass the
// quoted text inside a command line, where a NUL would cut it short.)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "machines/ssh.h"

extern char** environ;

namespace {

using talix::fuzz::check;

// A start of sh costs milliseconds, the reading here microseconds.
constexpr std::uint64_t SH_EVERY = 4096;
constexpr std::size_t MAX_COMMAND = 100'000;

// The value of `word` as POSIX sh reads a word made only of quoted parts
// ('…' literally; "…" with \ escaping $ ` " \ and newline); none when the
// text holds anything outside quotes or an unterminated quote.
std::optional<std::string> read_quoted_word(std::string_view word) {
    std::string value;
    std::size_t i = 0;
    if (word.empty()) return std::nullopt;
    while (i < word.size()) {
        const char open = word[i++];
        if (open == '\'') {
            const auto close = word.find('\'', i);
            if (close == std::string_view::npos) return std::nullopt;
            value.append(word.substr(i, close - i));
            i = close + 1;
        } else if (open == '"') {
            while (true) {
                if (i >= word.size()) return std::nullopt;
                const char c = word[i++];
                if (c == '"') break;
                if (c == '$' || c == '`') return std::nullopt;  // an expansion: not a plain value
                if (c == '\\' && i < word.size() && std::string_view("$`\"\\\n").find(word[i]) != std::string_view::npos) {
                    value.push_back(word[i++]);
                } else {
                    value.push_back(c);
                }
            }
        } else {
            return std::nullopt;
        }
    }
    return value;
}

// Which kinds of special bytes the input holds (eight kinds, so at most 256
// mixes): the sample key for sh.
std::uint8_t byte_mix(std::string_view text) {
    std::uint8_t mix = 0;
    for (unsigned char c : text) {
        if (c == '\'') mix |= 1;
        else if (c == '"') mix |= 2;
        else if (c == '\\') mix |= 4;
        else if (c == '$' || c == '`') mix |= 8;
        else if (c == ' ' || c == '\t') mix |= 16;
        else if (c < 0x20 || c == 0x7F) mix |= 32;
        else if (c >= 0x80) mix |= 64;
        else if (std::string_view(";&|*?[](){}<>!#~%-=").find(static_cast<char>(c)) != std::string_view::npos) mix |= 128;
    }
    return mix;
}

// Runs `sh -c "printf %s <quoted>"` and returns what it printed, or none when
// sh could not be run or did not exit with status 0.
std::optional<std::string> printed_by_sh(const std::string& quoted) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) talix::fuzz::property_failed("cannot make a pipe for sh");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string command = "printf %s " + quoted;
    char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                          nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) talix::fuzz::property_failed("cannot start /bin/sh");
    std::string printed;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        printed.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return printed;
}

struct Sampling {
    std::bitset<256> mixes_seen;
    std::uint64_t inputs = 0;
    std::uint64_t through_sh = 0;
    ~Sampling() {
        std::fprintf(stderr, "sh_quote: %llu of %llu inputs also went through /bin/sh\n",
                     static_cast<unsigned long long>(through_sh), static_cast<unsigned long long>(inputs));
    }
};

Sampling g_sampling;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string quoted = talix::machines::sh_quote(text);
    const auto value = read_quoted_word(quoted);
    check(value && *value == text, "the quoted word does not read back as the input");

    ++g_sampling.inputs;
    // One argument may hold at most 128 KiB (MAX_ARG_STRLEN).
    if (text.find('\0') != std::string_view::npos || quoted.size() > MAX_COMMAND) return 0;
    const std::uint8_t mix = byte_mix(text);
    const bool new_mix = !g_sampling.mixes_seen.test(mix);
    if (!new_mix && g_sampling.inputs % SH_EVERY != 0) return 0;
    g_sampling.mixes_seen.set(mix);
    ++g_sampling.through_sh;
    const auto printed = printed_by_sh(quoted);
    check(printed && *printed == text, "sh does not print the quoted word back as the input");
    return 0;
}
