#include "background/runtime_usage.h"

namespace talix::runtime_usage {

void start(dispatcher::AppHandle&) {}

Result<json::Value> run(bool) { return fail("No runtime usage report has been collected yet."); }

}  // namespace talix::runtime_usage
