// The private URI scheme that serves the embedded interface, and the test of
// whether a page belongs to it. Internal to the shell library; main thread.
#pragma once

#include <webkit2/webkit2.h>

namespace talix::shell {

// Registers the private interface scheme on `context`, marked secure and
// CORS-enabled, answering each request from the embedded asset table. Files
// are decompressed off the main thread; the answer is delivered on it.
void register_interface_scheme(WebKitWebContext* context);

// Whether `uri` is a page of the interface: scheme "talix", host "app", no
// user information or port. A null or unparsable URI is not.
bool is_interface_uri(const char* uri);

}  // namespace talix::shell
