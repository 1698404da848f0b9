// The parts of the command bridge that live next to WebKit: which pages a web view
// may answer, reading a posted call into an invocation's parts, and the reply
// sink that answers the page's promise. Internal to the shell library. Page
// tracking and call reading run on the main thread; a sink may be called from
// any thread and always answers on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "dispatcher/invocation.h"
#include "dispatcher/reply.h"

namespace talix::shell {

// The rejection of a call posted by a page that is not the interface.
inline constexpr std::string_view BRIDGE_REFUSED_SENTENCE =
    "TALIX OS commands can only be called from the TALIX OS interface.";

// Follows one web view's loads so the bridge answers only while the view
// shows an interface page. The URI a view reports changes as soon as a
// navigation starts, before the new document replaces the old one, so the
// committed document and the navigation in flight are tracked apart: calls
// are answered when the committed document is an interface page and no
// navigation to another origin is under way.
class PageTrust {
public:
    void on_load_changed(WebKitWebView* view, WebKitLoadEvent event);
    // The page's process died: nothing it posted before may be answered.
    void on_web_process_terminated();
    bool answers_calls() const { return m_committed_interface && (!m_navigating || m_navigating_to_interface); }

private:
    bool m_committed_interface = false;
    bool m_navigating = false;
    bool m_navigating_to_interface = false;
};

struct ScriptCall {
    std::string command;
    dispatcher::Arguments arguments;
};

// Reads a posted {name, args}: name must be a non-empty string and args a
// JSON value (absent means an empty object), handed on as its JSON text for
// the dispatcher to read where the command runs. Script messages reach the UI
// process as plain values (a typed array arrives as an object of indices), so
// this channel never yields a raw body. The error is a sentence for the page.
[[nodiscard]] Result<ScriptCall> read_script_call(JSCValue* message);

// How an answer travels back to the page. Every answer goes as a text of the
// reply's error channel, led by a mark the page's bootstrap script reads: a
// resolved value as ANSWER_MARK and its compact JSON text (which the page
// parses, so the keys keep the order the core wrote), a rejection as
// REFUSAL_MARK and the sentence. The value channel would need a JavaScript
// value made in WebKit's own script context of the moment, which WebKit
// replaces after a few idle seconds; a value made in an earlier context, or
// that context's last reference dropped by a late answer, corrupts the
// engine. The error channel carries plain text and touches no script context.
// A text without a mark is WebKit's own refusal or the bridge's (a page that
// is not the interface), shown as it is.
inline constexpr std::string_view BRIDGE_ANSWER_MARK = "\x06";
inline constexpr std::string_view BRIDGE_REFUSAL_MARK = "\x15";

// A sink that answers `reply`, for the call of `command`: a resolved value
// as its JSON text, a rejected string as the error message as is and any
// other rejected value as its JSON text. It may be called, moved and dropped
// on any thread: the answer is always given, and the reply released, on the
// main thread. A sink dropped unanswered rejects with the unanswered
// sentence naming `command`.
dispatcher::ReplySink make_reply_sink(WebKitScriptMessageReply* reply, std::string command);

}  // namespace talix::shell
