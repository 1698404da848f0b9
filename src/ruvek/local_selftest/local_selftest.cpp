#include "ruvek/local_selftest/local_selftest.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/unicode.h"
#include "ruvek/local_engine/local_engine.h"
#include "ruvek/local_model/download.h"
#include "ruvek/local_model/local_model.h"
#include "ruvek/local_provider/local_provider.h"
#include "workspace/workspace_root.h"

namespace talix::ruvek::local_selftest {
namespace {

std::string display(const std::filesystem::path& path) {
    const std::string bytes = path.native();
    if (unicode::is_valid_utf8(bytes)) return bytes;
    std::string out;
    unicode::for_each_scalar(bytes, [&](char32_t c, std::size_t, std::size_t) { unicode::append_utf8(out, c); });
    return out;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool pending_space = false;
    unicode::for_each_scalar(text, [&](char32_t c, std::size_t at, std::size_t len) {
        if (unicode::is_white_space(c)) {
            pending_space = !out.empty();
            return;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(text.substr(at, len));
    });
    return out;
}

std::string question() {
    const char* value = std::getenv(PROMPT_VARIABLE);
    if (value && unicode::is_valid_utf8(value)) return value;
    return std::string(DEFAULT_QUESTION);
}

int failed(std::ostream& out, const std::string& sentence) {
    say(out, "result", "fail");
    say(out, "error", sentence);
    return 1;
}

}  // namespace

bool requested() {
    const char* value = std::getenv(SELFTEST_VARIABLE);
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

void say(std::ostream& out, std::string_view key, std::string_view value) {
    out << "tumbler-selftest " << key << ": " << value << '\n';
    out.flush();
}

int run(std::ostream& out) {
    say(out, "selftest", "tumbler packaging");
    say(out, "product-name", "TALIX OS");
    say(out, "backends-dir-name", "ggml-backends");
    say(out, "local-llm-feature", "compiled in");
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    say(out, "executable", ec ? "unknown: " + ec.message() : display(exe));

    const auto root = workspace::workspace_root();
    if (!root) return failed(out, root.error());
    say(out, "workspace-root", display(*root));
    say(out, "model-directory", display(local_model::model_dir(*root)));

    auto progress = [&](const local_model::LocalModelDownloadProgress& p) {
        if (p.phase == local_model::DownloadPhase::downloading && p.downloaded_bytes != p.total_bytes) return;
        say(out, "download-phase",
            std::string(local_model::phase_text(p.phase)) + " " + std::to_string(p.downloaded_bytes) + "/" +
                std::to_string(p.total_bytes) + " bytes");
    };
    if (auto downloaded = local_model::download(*root, local_model::BUILT_IN_ID, progress); !downloaded)
        return failed(out, downloaded.error());

    const auto active = local_model::active_model(*root);
    if (!active) return failed(out, "The tumbler is not active after download and verification.");
    say(out, "model-id", active->spec.id);
    say(out, "model-file", display(active->path));
    say(out, "model-sha256", active->spec.sha256);

    const auto started = std::chrono::steady_clock::now();
    auto engine = local_engine::shared(*root);
    if (!engine) return failed(out, engine.error());
    say(out, "engine-load-ms",
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
    const auto backends = local_engine::loaded_backends_dir();
    say(out, "backends-loaded-from",
        !backends ? "not recorded" : !*backends ? "compile-time default directory" : display(**backends));

    local_engine::LocalPrompt prompt;
    prompt.messages = {{"system", std::string(local_provider::SYSTEM_TEXT)}, {"user", question()}};
    std::string streamed;
    auto generation = (*engine)->generate(prompt, 64, std::nullopt, local_engine::StopRule::never(), 180,
                                          [&](std::string_view piece) { streamed += piece; });
    if (!generation) return failed(out, generation.error());
    if (unicode::trim_whitespace(generation->text).empty()) return failed(out, "The tumbler produced no output.");
    say(out, "streamed-chars", std::to_string(unicode::scalar_count(streamed)));
    say(out, "first-token-ms", std::to_string(generation->first_token_ms));
    say(out, "total-ms", std::to_string(generation->total_ms));
    say(out, "prompt-tokens", std::to_string(generation->prompt_tokens));
    say(out, "completion-tokens", std::to_string(generation->completion_tokens));
    say(out, "generation", collapse_white_space(generation->text));
    say(out, "result", "pass");
    return 0;
}

}  // namespace talix::ruvek::local_selftest
