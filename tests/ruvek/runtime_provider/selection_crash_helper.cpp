// Applies one core runtime choice (argv[1] runtime, argv[2] model) in this
// process, built with the runtime-provider failpoints live, so a test can
// stop it inside publishing. Uses the environment it is given (workspace
// root, PATH with the stand-in tools, HOME). Prints the outcome.
#include <cstdio>

#include "ruvek/runtime_provider/core_selection.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    talix::ruvek::runtime_provider::SetCoreRuntimeProviderInput input{argv[1], argv[2]};
    auto applied = talix::ruvek::runtime_provider::apply_runtime_selection(input, std::nullopt, nullptr);
    std::printf("%s\n", applied ? "applied" : applied.error().c_str());
    return applied ? 0 : 1;
}
