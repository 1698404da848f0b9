#include "background/runtime_usage.h"

namespace talix::runtime_usage {

void start(dispatcher::AppHandle&) {}

}  // namespace talix::runtime_usage
