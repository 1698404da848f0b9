#include "ruvek/local_engine/llama_runtime.h"

#include <dlfcn.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace talix::ruvek::local_engine::enabled {
namespace {

std::string loader_error() {
    const char* error = dlerror();
    return error != nullptr ? std::string(error) : std::string("unknown loader error");
}

Result<const LlamaRuntime*> load_once() {
    // Held for the life of the process: the engine's threads and the
    // backends the runtime loads itself use these libraries until exit.
    std::vector<void*> handles;
    for (const char* library : LLAMA_RUNTIME_LIBRARIES) {
        void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return fail(fmt::format("the library {} could not be loaded: {}", library, loader_error()));
        handles.push_back(handle);
    }
    auto* runtime = new LlamaRuntime;
    const auto find = [&](const char* name) -> void* {
        for (auto it = handles.rbegin(); it != handles.rend(); ++it)
            if (void* symbol = dlsym(*it, name)) return symbol;
        return nullptr;
    };
    std::string missing;
#define TALIX_LLAMA_RUNTIME_LOOKUP(name)                                               \
    runtime->name = reinterpret_cast<decltype(&::name)>(find(#name));                  \
    if (runtime->name == nullptr && missing.empty()) missing = #name;
    TALIX_LLAMA_RUNTIME_FUNCTIONS(TALIX_LLAMA_RUNTIME_LOOKUP)
#undef TALIX_LLAMA_RUNTIME_LOOKUP
    if (!missing.empty()) {
        delete runtime;
        return fail(fmt::format("the function {} is missing from its libraries", missing));
    }
    return runtime;
}

}  // namespace

const Result<const LlamaRuntime*>& load_llama_runtime() {
    static const Result<const LlamaRuntime*> outcome = load_once();
    return outcome;
}

const LlamaRuntime& llama() { return **load_llama_runtime(); }

}  // namespace talix::ruvek::local_engine::enabled
