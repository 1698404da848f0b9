// Writes a small "lfm2" model (short-convolution layers around attention
// layers, as the built-in model has) in GGUF form with ggml's gguf writer:
// Q4_0 matrices of seeded random weights, an SPM byte-fallback vocabulary of
// one-letter pieces, ChatML control tokens and a ChatML chat template. Only
// letter pieces are ever generated (see the output rows in the writer). The
// bytes depend only on the options, so a file's SHA-256 is the same on every
// run. The weights are random: tests assert structure, never text. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace talix::test {

struct Lfm2Options {
    std::uint32_t n_embd = 64;
    std::uint32_t n_ff = 128;
    std::uint32_t n_head = 4;
    std::uint32_t n_layer = 4;
    std::vector<std::uint32_t> attention_layers = {2};  // the others are short-convolution layers
    std::uint32_t context_length = 4096;
    std::uint32_t seed = 21;
    // Header values written after the model's own, each replacing a value of
    // the same key: a header that lies about the weights it describes
    // ("lfm2.block_count" 600, "lfm2.expert_count" 1000), as a scalar or as
    // a per-layer array of 32-bit values.
    std::vector<std::pair<std::string, std::uint32_t>> lying_counts = {};
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> lying_count_arrays = {};
};

[[nodiscard]] Result<void> write_lfm2_gguf(const std::filesystem::path& out, const Lfm2Options& options = {});

// Installs the fixture in the workspace `root` as the active model "tumbler":
// the file "tumbler.gguf", a manifest entry with its exact size and SHA-256
// (context 4096) and "active-model".
[[nodiscard]] Result<void> install_lfm2_workspace(const std::filesystem::path& root);

// Keeps the calling thread, and the engine threads it starts later, on the
// first two CPUs: the engine takes as many threads as the process may use
// CPUs, and two keep it from fighting the other tests of a parallel run for
// cores. False when the affinity could not be set.
[[nodiscard]] bool keep_engine_on_two_cpus();

}  // namespace talix::test
