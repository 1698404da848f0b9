// Fuzz target: a background-job request file as a coding agent writes it
// (velmarr/jobs.h), read against a fixed project folder. Whatever the bytes,
// the reader answers; an accepted request names a folder inside the project,
// a time limit of 1 to 360 minutes, a non-empty trimmed command and a label
// of at most 200 characters. The first line of the input is also tried as a
// request file name: an accepted name gives a canonical lower-case UUID.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz_support.h"
#include "velmarr/jobs.h"

namespace {

using talix::fuzz::check;

const std::filesystem::path& project() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / "talix-fuzz-job-request" / "project";
        std::filesystem::create_directories(path / "sub");
        return std::filesystem::canonical(path);
    }();
    return folder;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = talix::velmarr::parse_job_request_text(text, project(), "id");
    if (parsed) {
        const auto& root = project();
        const auto rel = parsed->cwd.lexically_relative(root);
        check(!rel.empty() && *rel.begin() != "..", "an accepted working folder lies outside the project");
        check(parsed->timeout_minutes >= 1 && parsed->timeout_minutes <= 360, "a time limit outside 1 to 360");
        check(!parsed->command.empty() && parsed->command.front() != ' ' && parsed->command.back() != ' ',
              "an accepted command is empty or untrimmed");
        check(scalar_count(parsed->label) <= 200, "a label longer than 200 characters");
    }
    const std::string_view name = text.substr(0, text.find('\n'));
    if (const auto id = talix::velmarr::request_id_from_job_request_file(name)) {
        check(id->size() == 36, "a request id that is not 36 characters");
        for (std::size_t i = 0; i < id->size(); ++i) {
            const char c = (*id)[i];
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            check(dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')),
                  "a request id that is not canonical");
        }
    }
    return 0;
}
