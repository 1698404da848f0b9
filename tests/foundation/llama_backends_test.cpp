// The llama.cpp build loads its compute backends from the build's backend
// folder at run time, as the program does with its packaged backends.
#include <gtest/gtest.h>

#include <string>

#include "ggml-backend.h"
#include "llama.h"

namespace llama_backends_test {

TEST(LlamaBackends, CpuBackendLoadsFromBackendFolder) {
    ASSERT_EQ(ggml_backend_reg_count(), 0u) << "no backend may be linked in statically";
    ggml_backend_load_all_from_path(TALIX_GGML_BACKENDS_DIR);
    ASSERT_GT(ggml_backend_reg_count(), 0u) << "no backend found in " << TALIX_GGML_BACKENDS_DIR;

    ggml_backend_reg_t cpu = ggml_backend_reg_by_name("CPU");
    ASSERT_NE(cpu, nullptr);
    ASSERT_GT(ggml_backend_reg_dev_count(cpu), 0u);

    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(dev, nullptr);
    ggml_backend_t backend = ggml_backend_dev_init(dev, nullptr);
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(std::string(ggml_backend_name(backend)), "CPU");
    ggml_backend_free(backend);
}

TEST(LlamaBackends, LlamaInitialisesAfterBackendsLoad) {
    ggml_backend_load_all_from_path(TALIX_GGML_BACKENDS_DIR);
    llama_backend_init();
    EXPECT_GT(llama_max_devices(), 0u);
    EXPECT_NE(std::string(llama_print_system_info()), "");
    llama_backend_free();
}

}  // namespace llama_backends_test
