#include "ruvek/runtime_provider/inference.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "base/unique_fd.h"
#include "ruvek/runtime_provider/agent_args.h"
#include "ruvek/runtime_provider/failure_words.h"
#include "ruvek/runtime_provider/guarded_codex.h"
#include "ruvek/runtime_provider/outgoing_probe.h"
#include "ruvek/runtime_provider/private_dirs.h"
#include "ruvek/runtime_provider/records.h"
#include "ruvek/runtime_provider/refusals.h"
#include "ruvek/runtime_provider/response_decoding.h"
#include "ruvek/runtime_provider/version_gate.h"

namespace talix::ruvek::runtime_provider {

namespace fs = std::filesystem;

namespace {

bool write_file(const fs::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    return static_cast<bool>(file);
}

// Reads at most limit + 1 bytes: more than `limit` means too large.
Result<std::string> read_capped(const fs::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail("Codex model metadata is unavailable; refresh runtime discovery");
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("Unable to read Codex model metadata");
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > limit) return fail("Codex model metadata exceeds its limit");
    }
    return out;
}

}  // namespace

json::Value direct_inference_metadata(json::Value model) {
    model["tool_mode"] = "direct";
    model["apply_patch_tool_type"] = nullptr;
    model["experimental_supported_tools"] = json::Value::array();
    model["include_skills_usage_instructions"] = false;
    model["include_plugin_usage_instructions"] = false;
    model["include_apps_usage_instructions"] = false;
    model["supports_search_tool"] = false;
    return model;
}

Result<void> prepare_codex_inference_catalog(const fs::path& private_dir, std::string_view model_id) {
    const fs::path home = TRY(codex_source_home());
    const std::string text = TRY(read_capped(home / "models_cache.json", CODEX_METADATA_LIMIT));
    auto cache = json::parse_strict(text);
    if (!cache) return fail("Codex model metadata is malformed");
    const json::Value* entry = nullptr;
    if (cache->is_object())
        if (auto models = cache->find("models"); models != cache->end() && models->is_array())
            for (const json::Value& item : *models)
                if (item.is_object())
                    if (auto slug = item.find("slug"); slug != item.end() && slug->is_string() &&
                                                       slug->get_ref<const std::string&>() == model_id) {
                        entry = &item;
                        break;
                    }
    if (!entry) return fail("Selected model has no current Codex metadata; refresh discovery");
    json::Value catalog = {{"models", json::Value::array({direct_inference_metadata(*entry)})}};
    auto written = json::write_compact(catalog);
    if (!written || !write_file(private_dir / RUNTIME_MODEL_CATALOG_FILE, *written))
        return fail("Unable to prepare private inference model catalog");
    return {};
}

Result<types::ProviderChatResponse> infer(std::string_view runtime_id, types::ProviderChatRequest request,
                                          std::chrono::nanoseconds time_limit, const Guard& guard) {
    if (!valid_model(request.model)) return fail("Invalid runtime model ID");
    if (runtime_id != CODEX && runtime_id != CLAUDE_CODE) return fail("Unsupported inference runtime");
    const bool codex = runtime_id == CODEX;
    const PrivateDirectory dir = TRY(PrivateDirectory::create());
    const fs::path cwd = dir.path() / "cwd";
    if (::mkdir(cwd.c_str(), 0777) != 0) return fail("Unable to create private inference working directory");
    if (codex) {
        if (auto prepared = prepare_codex_inference_catalog(dir.path(), request.model); !prepared) {
            print_refusal(refusal_line_with_kind("private model catalog preparation", prepared.error()));
            return fail(prepared.error());
        }
    }
    const fs::path executable =
        TRY(assert_supported_version_binary(runtime_id, executable_name(runtime_id), dir.path(), guard, request.model));
    const fs::path schema = dir.path() / RESPONSE_SCHEMA_FILE;
    if (!write_file(schema, envelope_schema_text())) return fail("Unable to prepare inference schema");
    json::Ordered encoded;
    types::to_json(encoded, request);
    auto request_text = json::write_compact(encoded);
    if (!request_text) return fail("Unable to encode runtime request");
    std::string prompt = std::string(INFERENCE_INSTRUCTION) + "\n" + *request_text;

    BoundedRun run;
    run.program = executable;
    run.input = std::move(prompt);
    run.working_dir = cwd;
    run.time_limit = time_limit;
    run.guard = guard;
    Result<std::string> output;
    if (!codex) {
        run.args = claude_inference_args(request.model);
        run.explain_failure = claude_failure_sentence;
        output = bounded_process_inner(run);
        if (!output) return fail(output.error());
    } else {
        run.args = codex_args(request.model, schema);
        if (codex_auth_storage_compromised().load()) {
            print_refusal(refusal_line("auth symlink integrity latch"));
            return fail(std::string(CODEX_PAUSED));
        }
        auto source = codex_source_home();
        if (!source) {
            print_refusal(refusal_line_with_kind("auth-home preparation", source.error()));
            return fail(source.error());
        }
        std::error_code ec;
        const fs::path canonical = fs::canonical(*source, ec);
        if (ec) {
            print_refusal(refusal_line("auth-home preparation"));
            return fail(std::string(KEYRING_SIGN_IN));
        }
        const fs::path expected = canonical / "auth.json";
        const fs::path home = TRY(isolated_codex_home(dir.path(), *source));
        output = run_guarded_codex(home, expected, std::move(run));
        if (!output) {
            print_refusal(refusal_line_with_kind("inference process", output.error()));
            return fail(output.error());
        }
    }

    auto reply = decode_response(runtime_id, request.model, *output);
    if (!reply) {
        if (codex) print_refusal(refusal_line_with_kind("inference response envelope", reply.error()));
        return fail(reply.error());
    }
    if (auto observed = assert_observed_model(request.model, reply->reported_model); !observed) {
        if (codex) print_refusal(refusal_line("inference model match"));
        return fail(observed.error());
    }
    if (requests_tool_outside(request, *reply)) {
        if (codex) print_refusal(refusal_line("inference tool request"));
        return fail("Runtime requested a tool outside this TALIX request");
    }
    reply->provider = TRY(provider_id(runtime_id));
    return std::move(*reply);
}

}  // namespace talix::ruvek::runtime_provider
