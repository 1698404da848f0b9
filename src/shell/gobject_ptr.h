// Owning pointers for the GLib and WebKit objects the shell keeps. Internal to
// the shell library (it pulls in WebKit); an owner is used by one thread.
#pragma once

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include "base/c_handle.h"

namespace talix::shell {

template <class T>
using GObjectPtr = CHandle<T, g_object_unref>;

// Takes over a reference the caller already holds (a "transfer full" result).
template <class T>
GObjectPtr<T> adopt_object(T* object) {
    return GObjectPtr<T>(object);
}

// Adds a reference and owns it.
template <class T>
GObjectPtr<T> retain_object(T* object) {
    if (object != nullptr) g_object_ref(object);
    return GObjectPtr<T>(object);
}

using GCharPtr = CHandle<char, g_free>;
using UserScriptPtr = CHandle<WebKitUserScript, webkit_user_script_unref>;
using ScriptReplyPtr = CHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

}  // namespace talix::shell
