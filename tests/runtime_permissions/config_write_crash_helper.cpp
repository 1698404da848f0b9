// Replaces the file named by argv[1] with argv[2] through the verified write,
// expecting the content it reads first; or, given "audit" and a folder,
// writes one permission audit record there. Run by the crash tests with a
// failpoint armed.
#include <cstdio>
#include <cstring>

#include "runtime_permissions/config_file.h"
#include "runtime_permissions/service.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    using namespace talix::runtime_permissions;
    if (std::strcmp(argv[1], "audit") == 0) {
        RuntimePermissionWrite write;
        write.runtime = "codex";
        write.requested = talix::json::Value::object();
        write.detail = "crash test";
        const auto audited = audit_result(argv[2], "crash test", {"codex", "/nowhere/config.toml"}, write, std::nullopt);
        return audited.audit_path ? 0 : 1;
    }
    auto current = read_config_bytes(argv[1]);
    if (!current) return 3;
    auto written = atomic_config_write(argv[1], argv[2], *current);
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
