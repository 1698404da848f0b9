#include "ruvek/local_model_lookup.h"

namespace talix::ruvek::local_model {

std::optional<InstalledModel> active_model(const std::filesystem::path&) { return std::nullopt; }

}  // namespace talix::ruvek::local_model
