#include "workspace/default_workspace.h"

namespace talix::workspace {

void ensure_default_workspace(std::string_view) {}

}  // namespace talix::workspace
