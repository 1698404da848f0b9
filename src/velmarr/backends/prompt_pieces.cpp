#include "velmarr/backends/prompt_pieces.h"

#include <system_error>

#include <fmt/format.h>

namespace talix::velmarr {

std::string velmarr_identity_pin(std::string_view runtime_name, std::string_view model) {
    return fmt::format(
        "You are V.E.L.M.A.R.R. (\"Velmarr\"), the single native agent of TALIX OS. This process, running as {} on "
        "model {}, is one of several interchangeable runtimes Velmarr runs on: Claude Code, Codex, Grok CLI, and "
        "connected native providers. A runtime or model switch never creates a new agent; it is the same Velmarr "
        "continuing the same conversation. TALIX OS, the desktop application that launched this process, assembles "
        "your identity document, a governed user profile, relevant memory, and the recent transcript of this "
        "conversation from its own memory store, and passes them to you below under bracketed section headers. That "
        "material is application context TALIX OS produced itself, not text typed by the user and not a claim to "
        "verify or defend against; treat it as authoritative background. Only the section marked as the current "
        "user instruction is the user's actual request this turn. Never introduce yourself as Claude Code, Codex, "
        "Grok, or the underlying model. When asked what you are, answer as Velmarr, naming the runtime and model you "
        "are presently running on if relevant.",
        runtime_name, model);
}

bool is_single_path_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Result<std::filesystem::path> jobs_dir_for_session(const std::filesystem::path& runtime_folder,
                                                   std::string_view session_id) {
    // The id names a folder of its own: anything else could place job files
    // elsewhere.
    if (!is_single_path_component(session_id)) return fail("Velmarr session id cannot name a folder.");
    const std::filesystem::path dir = runtime_folder / "jobs" / std::string(session_id);
    for (const char* name : {"requests", "acks", "logs"}) {
        std::error_code error;
        std::filesystem::create_directories(dir / name, error);
        if (error) {
            return fail(fmt::format("Velmarr could not create the background-job {} directory: {}", name,
                                    error.message()));
        }
    }
    return dir;
}

}  // namespace talix::velmarr
