// The private URI scheme that serves the embedded interface, and the test of
// whether a page belongs to it. Internal to the shell library; main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

namespace talix::dispatcher {
class ByteHandoffs;
}

namespace talix::shell {

// Registers the private interface scheme on `context`, marked secure and
// CORS-enabled, answering each request from the embedded asset table. Files
// are decompressed off the main thread; the answer is delivered on it. Paths
// under the handoff prefix are answered from `handoffs` (when given), each
// once; a reserved path's request waits until its bytes are there; a path
// taken already, abandoned or expired is refused, never the start page.
void register_interface_scheme(WebKitWebContext* context, std::shared_ptr<dispatcher::ByteHandoffs> handoffs);

// Whether `uri` is a page of the interface: scheme "talix", host "app", no
// user information or port. A null or unparsable URI is not.
bool is_interface_uri(const char* uri);

}  // namespace talix::shell
