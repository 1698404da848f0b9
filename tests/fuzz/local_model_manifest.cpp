// Fuzzes the reader of the model folder's "manifest.json" and of one entry
// (and the list of added model files, read with the same bounds),
// then the entry rules: whatever passes them names a plain file in the model
// folder, an HTTPS address, a 64-digit digest and a size the download caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ruvek/local_model/added_models.h"
#include "ruvek/local_model/local_model.h"

namespace {

void check(const talix::ruvek::local_model::LocalModelSpec& spec) {
    using namespace talix::ruvek::local_model;
    if (!validate(spec)) return;
    if (spec.file_name.find('/') != std::string::npos || spec.file_name.find("..") != std::string::npos ||
        spec.file_name.empty())
        std::abort();
    if (!spec.url.starts_with("https://") || spec.sha256.size() != 64) std::abort();
    if (spec.size_bytes == 0 || spec.size_bytes > MAX_MODEL_BYTES || spec.context_tokens < MIN_CONTEXT_TOKENS)
        std::abort();
    if (spec.id.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace talix::ruvek::local_model;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto entries = read_manifest(text))
        for (const auto& spec : *entries) check(spec);
    if (auto spec = read_spec(text)) check(*spec);
    if (auto added = read_added_models(text))
        for (const auto& model : *added)
            if (model.id != added_model_id(model.path) || model.path.empty() || model.path.front() != '/')
                std::abort();
    return 0;
}
