// Token-shape tests shared by the account session code and the redaction
// screen. Pure functions; any thread.
#pragma once

#include <string_view>

namespace talix {

// True exactly when the text splits at "." into three parts (empty parts
// count) and each part is at least 12 bytes of A-Z, a-z, 0-9, "-" and "_".
bool looks_like_jwt(std::string_view text);

}  // namespace talix
