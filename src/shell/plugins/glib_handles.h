// Owning pointers for the GLib, GIO and GTK objects this library creates.
// Internal to the library's .cpp files (it pulls in the GLib headers); an
// owner is used by one thread at a time.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include "base/c_handle.h"

namespace talix::shell::plugins {

template <class T>
using GObjectPtr = CHandle<T, g_object_unref>;

using GCharPtr = CHandle<char, g_free>;
using GErrorPtr = CHandle<GError, g_error_free>;
using GVariantPtr = CHandle<GVariant, g_variant_unref>;

}  // namespace talix::shell::plugins
