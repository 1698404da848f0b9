// The entry of a fuzz target in the test build: instead of libFuzzer, runs
// the target once on each file named on the command line (a folder stands
// for the files below it, in name order), so `make test` replays every
// committed seed through every target with the regular compiler. A failed
// property aborts as it does under libFuzzer; the input being run is named
// on standard error first.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// libFuzzer's default cap on an input; no seed is larger.
constexpr std::uintmax_t MAX_INPUT_BYTES = 1 << 20;

bool collect(const std::filesystem::path& path, std::vector<std::filesystem::path>& inputs) {
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        std::vector<std::filesystem::path> found;
        for (std::filesystem::recursive_directory_iterator it(path, error), end; !error && it != end;
             it.increment(error)) {
            if (it->is_regular_file(error)) found.push_back(it->path());
        }
        if (error) {
            std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), error.message().c_str());
            return false;
        }
        std::sort(found.begin(), found.end());
        inputs.insert(inputs.end(), found.begin(), found.end());
        return true;
    }
    if (!std::filesystem::is_regular_file(path, error)) {
        std::fprintf(stderr, "no such input: %s\n", path.c_str());
        return false;
    }
    inputs.push_back(path);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) return 2;
    }
    for (const auto& input : inputs) {
        std::error_code error;
        const auto size = std::filesystem::file_size(input, error);
        if (error || size > MAX_INPUT_BYTES) {
            std::fprintf(stderr, "input %s cannot be read or is over %ju bytes\n", input.c_str(), MAX_INPUT_BYTES);
            return 2;
        }
        std::ifstream in(input, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 2;
        }
        std::fprintf(stderr, "Running: %s\n", input.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    return 0;
}
