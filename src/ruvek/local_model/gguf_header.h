// A bounded reader of a GGUF model file's header: the magic and version, the
// metadata pairs and the tensor descriptions, each length checked against
// the bytes that remain and against fixed caps before anything is kept. It
// keeps only what the model list shows (architecture, name, context length,
// chat template); the tensor data itself is never read. Pure functions; any
// thread.
//
// It also refuses the hyper-parameters the bundled llama.cpp asserts on while
// it loads a model (layer and expert counts out of their bounds): such an
// assertion aborts the whole process instead of failing the load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"

namespace talix::ruvek::local_model {

// The most of a file's start the header reader takes in: the metadata of
// real models (vocabularies of some 250,000 tokens and their merges) stays
// well below it.
inline constexpr std::uint64_t MAX_GGUF_HEADER_BYTES = 64ULL << 20;
inline constexpr std::uint64_t MAX_GGUF_TENSORS = 1ULL << 20;
inline constexpr std::uint64_t MAX_GGUF_METADATA_PAIRS = 1ULL << 16;
inline constexpr std::uint64_t MAX_GGUF_KEY_BYTES = 65535;
inline constexpr std::uint32_t MAX_GGUF_TENSOR_DIMS = 4;  // GGML_MAX_DIMS
inline constexpr std::uint64_t MAX_GGUF_TENSOR_NAME_BYTES = 63;  // GGML_MAX_NAME less its terminator
inline constexpr std::size_t MAX_GGUF_CHAT_TEMPLATE_BYTES = 1 << 20;
// The bundled llama.cpp's own bounds (LLAMA_MAX_LAYERS, LLAMA_MAX_EXPERTS).
inline constexpr std::uint32_t MAX_GGUF_LAYERS = 512;
inline constexpr std::uint32_t MAX_GGUF_EXPERTS = 1024;

struct GgufHeader {
    std::uint32_t version = 0;
    std::uint64_t tensor_count = 0;
    std::uint64_t metadata_count = 0;
    std::string architecture;            // "general.architecture"
    std::optional<std::string> name;     // "general.name"
    std::optional<std::uint64_t> context_length;  // "<architecture>.context_length"
    std::optional<std::string> chat_template;     // "tokenizer.chat_template"
    std::uint64_t header_bytes = 0;      // up to the aligned start of the tensor data
    std::optional<std::uint32_t> block_count;    // "<architecture>.block_count"
    // Lower-case hex SHA-256 of the bytes before the tensor data: everything
    // llama.cpp reads of the file but the weights (read_gguf_header_file only).
    std::string header_sha256;
};

// Reads the header from the first bytes of a file of `file_size` bytes
// (`bytes` may be shorter than the file, never longer). Errors are sentences
// that begin "The model file": not a GGUF file, an unsupported version, a
// header cut short by the end of the file, a count or length beyond its cap,
// a tensor whose data would lie past the end of the file, a layer or expert
// count llama.cpp cannot load.
[[nodiscard]] Result<GgufHeader> read_gguf_header(std::span<const std::uint8_t> bytes, std::uint64_t file_size);

// One of the reader's sentences ("The model file …") as a clause inside
// another sentence: its first letter lower-cased.
std::string header_refusal_clause(std::string sentence);

// Opens `path` (a regular file, links followed), reads at most
// MAX_GGUF_HEADER_BYTES of it and reads the header from them, with its
// digest.
[[nodiscard]] Result<GgufHeader> read_gguf_header_file(const std::filesystem::path& path);

}  // namespace talix::ruvek::local_model
