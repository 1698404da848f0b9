// Screening of error texts that carry words from a provider (or from our
// own requests) before they are stored, shown or returned. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talix::ruvek::provider {

// Replaces by "[redacted]" every occurrence of each known secret that is not
// blank after trimming (longest first), then every credential-shaped token:
// the value after "Bearer", after an authorization / API key / client
// secret / access or refresh token / password / secret / token name (as
// `name=value`, `name: value` or a JSON member), and words that look like
// keys ("sk-...", "xai-...", "AIza...", JWTs, long opaque tokens), and the
// secret part of every shape of the shared credential shapes table
// (common/credential_shapes.h). Never fails.
std::string redact_sensitive(std::string_view text, const std::vector<std::string>& extra_secrets = {});

}  // namespace talix::ruvek::provider
