// A server the user runs or reaches that speaks the OpenAI chat API (a
// llama.cpp server, Ollama, LM Studio, vLLM): the check of its base address,
// the bounded reading of its model list, and the lookup through which a
// provider client finds a saved server's address from its credential
// reference (installed by the provider setup at start-up, so this module
// reads no database). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talix::ruvek::provider {

inline constexpr std::string_view COMPATIBLE_PROVIDER = "openai_compatible";
inline constexpr std::string_view COMPATIBLE_ADDRESS_HINT = "http://127.0.0.1:8080/v1";

// Bounds of a server's model list: the reply's size, the models kept, and
// one model id's length. A longer list keeps its first entries in the
// server's order and says how many it had.
inline constexpr std::size_t MAX_COMPATIBLE_MODELS_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_COMPATIBLE_MODELS = 2000;
inline constexpr std::size_t MAX_COMPATIBLE_MODEL_ID_BYTES = 256;

// Whether `host` (as curl_url gives it back) is this computer or a private
// network address: loopback, "localhost", 10/8, 172.16/12, 192.168/16,
// 169.254/16, IPv6 ::1, fc00::/7 and fe80::/10. A name other than
// "localhost" is not: what it resolves to is not known here.
[[nodiscard]] bool is_private_network_host(std::string_view host);

// The base address as it is kept (scheme and host lowered, no trailing "/"),
// or the sentence that refuses it: not http or https, plain http to a host
// that is neither this computer nor a private address, a user name or
// password in it ("put the key in its field"), a query or fragment, or over
// 2048 bytes.
[[nodiscard]] Result<std::string> check_compatible_server_address(std::string_view text);

struct CompatibleModelList {
    // Model ids in the server's order, each once, at most
    // MAX_COMPATIBLE_MODELS.
    std::vector<std::string> ids;
    // How many usable ids the server listed.
    std::size_t listed = 0;
    bool truncated() const { return listed > ids.size(); }
};

// An OpenAI models reply ({"data": [{"id": ...}, ...]}, or Ollama's
// {"models": [{"name"|"model": ...}]}); entries that are not objects, or whose
// id is blank, too long or holds control characters, are skipped. A body
// that is not such a JSON object: "<who> model list is not JSON.".
[[nodiscard]] Result<CompatibleModelList> parse_compatible_models(std::string_view body, std::string_view who);

// The largest answer of a server's own description of its model (llama.cpp
// server's /props, Ollama's /api/show, which carry the chat template and
// the licence).
inline constexpr std::size_t MAX_MODEL_DESCRIPTION_BYTES = 2 * 1024 * 1024;

// Whether a server's description of its model says it reads images: a
// llama.cpp server's /props ({"modalities": {"vision": true}}), Ollama's
// /api/show ({"capabilities": ["completion", "vision"]}). None when the body
// says nothing either way (another server's answer, not JSON, too large).
[[nodiscard]] std::optional<bool> parse_llama_server_vision(std::string_view body);
[[nodiscard]] std::optional<bool> parse_ollama_show_vision(std::string_view body);

// What a client needs of a saved server.
struct CompatibleServer {
    std::string base_url;
    std::string label;
    bool has_key = false;
    // The models of the server known to read images: what the server said
    // of them at its check, and those the user marked.
    std::vector<std::string> image_models;
};

// Whether a run of `model` on this provider sends images: the built-in
// model and the coding-agent runtimes take none; a model server of the
// user's own ("openai_compatible", its saved server by `credential_ref`)
// only the models it or the user said read images; a cloud provider the
// model families its catalog knows to read them.
[[nodiscard]] bool model_reads_images(std::string_view provider, std::string_view method, std::string_view model,
                                      const std::optional<std::string>& credential_ref);

using CompatibleServerLookup = std::function<Result<CompatibleServer>(std::string_view credential_ref)>;

// The saved server named by `credential_ref`, through the installed lookup;
// none installed: "No OpenAI-compatible server is saved under this
// reference.".
[[nodiscard]] Result<CompatibleServer> find_compatible_server(std::string_view credential_ref);
// Installs the lookup; the last one installed wins. Called once at start-up.
void set_compatible_server_lookup(CompatibleServerLookup lookup);

}  // namespace talix::ruvek::provider
