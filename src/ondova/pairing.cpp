#include "ondova/pairing.h"

namespace talix::ondova::pairing {

Result<void> retire_pairing_authority(storage::Connection&, std::string_view) { return {}; }

}  // namespace talix::ondova::pairing
