#include "velmarr/backends/remote.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace talix::velmarr {
namespace {

constexpr std::size_t REMOTE_PATH_LIMIT = 4096;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string_view cleaned_address(std::string_view address) {
    std::string_view text = unicode::trim_whitespace(address);
    while (text.starts_with("ssh ")) text.remove_prefix(4);
    return unicode::trim_whitespace(text);
}

}  // namespace

Result<std::string> validate_velmarr_ssh_target(std::string_view address) {
    // The machines check decides what ssh may be given; only its sentences
    // are Velmarr's own.
    auto checked = machines::validate_ssh_target(address);
    if (checked) return checked;
    const std::string_view text = cleaned_address(address);
    if (text.empty()) return fail("Choose a computer before opening the project.");
    if (text.front() == '-') return fail("The computer address cannot begin with an SSH option.");
    return fail("Use one SSH host or user@host value. Keep ports and options in your SSH configuration.");
}

Result<std::string> validate_remote_path(std::string_view folder) {
    const std::string_view text = unicode::trim_whitespace(folder);
    if (text.empty()) return fail("Choose a source folder on the selected computer.");
    for (std::size_t pos = 0, length = 0; pos < text.size(); pos += length) {
        if (is_control(unicode::decode_at(text, pos, length))) {
            return fail("The source folder contains an invalid control character.");
        }
    }
    if (text.size() > REMOTE_PATH_LIMIT) return fail("The source folder is too long.");
    return std::string(text);
}

Result<RemoteCommandOutput> remote_command_output(std::string_view address, std::string_view command) {
    const std::string target = TRY(validate_velmarr_ssh_target(address));
    auto output = machines::ssh_command(target, command);
    if (output) return output;
    // The runner's sentences name the target after a fixed lead-in; the
    // reason after it is what the user needs.
    std::string reason = std::move(output).error();
    for (const std::string& lead : {fmt::format("Unable to run ssh for {}: ", target),
                                    fmt::format("Unable to collect ssh output for {}: ", target)}) {
        if (reason.starts_with(lead)) {
            reason.erase(0, lead.size());
            break;
        }
    }
    return fail(fmt::format("TALIX OS could not reach {} over SSH: {}", target, reason));
}

}  // namespace talix::velmarr
