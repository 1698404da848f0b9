// The llama.cpp functions the local engine calls, looked up in the runtime's
// shared libraries the first time the engine starts rather than linked into
// the program, so a run that never uses the built-in model never loads them
// (nor pays for their relocations and memory at start-up). Loaded once per
// process; any thread may call these.
#pragma once

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <llama.h>

#include "base/result.h"

namespace talix::ruvek::local_engine::enabled {

// Every function of the runtime the engine calls.
#define TALIX_LLAMA_RUNTIME_FUNCTIONS(X)                                                                   \
    X(ggml_backend_dev_backend_reg)                                                                        \
    X(ggml_backend_dev_by_type)                                                                            \
    X(ggml_backend_load_all)                                                                               \
    X(ggml_backend_load_all_from_path)                                                                     \
    X(ggml_backend_reg_get_proc_address)                                                                   \
    X(ggml_threadpool_params_default)                                                                      \
    X(llama_attach_threadpool)                                                                             \
    X(llama_backend_init)                                                                                  \
    X(llama_batch_free)                                                                                    \
    X(llama_batch_init)                                                                                    \
    X(llama_chat_apply_template)                                                                           \
    X(llama_context_default_params)                                                                        \
    X(llama_decode)                                                                                        \
    X(llama_detach_threadpool)                                                                             \
    X(llama_free)                                                                                          \
    X(llama_get_logits_ith)                                                                                \
    X(llama_get_memory)                                                                                    \
    X(llama_init_from_model)                                                                               \
    X(llama_log_set)                                                                                       \
    X(llama_memory_seq_rm)                                                                                 \
    X(llama_model_chat_template)                                                                           \
    X(llama_model_default_params)                                                                          \
    X(llama_model_free)                                                                                    \
    X(llama_model_get_vocab)                                                                               \
    X(llama_model_is_hybrid)                                                                               \
    X(llama_model_is_recurrent)                                                                            \
    X(llama_model_load_from_file)                                                                          \
    X(llama_model_n_ctx_train)                                                                             \
    X(llama_n_ctx)                                                                                         \
    X(llama_sampler_chain_add)                                                                             \
    X(llama_sampler_chain_default_params)                                                                  \
    X(llama_sampler_chain_init)                                                                            \
    X(llama_sampler_free)                                                                                  \
    X(llama_sampler_init_grammar)                                                                          \
    X(llama_sampler_init_dist)                                                                             \
    X(llama_sampler_init_greedy)                                                                           \
    X(llama_sampler_init_temp)                                                                             \
    X(llama_sampler_init_top_p)                                                                            \
    X(llama_sampler_sample)                                                                                \
    X(llama_state_seq_get_data)                                                                            \
    X(llama_state_seq_get_size)                                                                            \
    X(llama_state_seq_set_data)                                                                            \
    X(llama_token_to_piece)                                                                                \
    X(llama_tokenize)                                                                                      \
    X(llama_vocab_is_eog)                                                                                  \
    X(llama_vocab_n_tokens)

struct LlamaRuntime {
#define TALIX_LLAMA_RUNTIME_MEMBER(name) decltype(&::name) name = nullptr;
    TALIX_LLAMA_RUNTIME_FUNCTIONS(TALIX_LLAMA_RUNTIME_MEMBER)
#undef TALIX_LLAMA_RUNTIME_MEMBER
};

// The runtime's libraries, in load order (each needs the ones before it).
inline constexpr const char* LLAMA_RUNTIME_LIBRARIES[] = {"libggml-base.so.0", "libggml.so.0", "libllama.so.0"};

// Loads the libraries and looks every function up, the first time; later
// calls give the same outcome. The error says which library or function was
// missing, in the loader's words.
[[nodiscard]] const Result<const LlamaRuntime*>& load_llama_runtime();

// The loaded functions. Only after load_llama_runtime() succeeded.
const LlamaRuntime& llama();

}  // namespace talix::ruvek::local_engine::enabled
