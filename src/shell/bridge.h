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
// JSON value (absent means an empty object). Script messages reach the UI
// process as plain values (a typed array arrives as an object of indices), so
// this channel never yields a raw body. The error is a sentence for the page.
[[nodiscard]] Result<ScriptCall> read_script_call(JSCValue* message);

// A sink that answers `reply`: a resolved value is answered as its compact
// JSON text (a JavaScript string, which the page's bootstrap script parses,
// so the keys keep the order the core wrote), a rejected string is the error
// message as is, and any other rejected value its JSON text. Called off the
// main thread, it posts the answer there.
dispatcher::ReplySink make_reply_sink(WebKitScriptMessageReply* reply, JSCContext* context);

}  // namespace talix::shell
