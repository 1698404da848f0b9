#include "shell/bridge.h"

#include <memory>
#include <utility>

#include "base/json.h"
#include "shell/gobject_ptr.h"
#include "shell/interface_scheme.h"
#include "shell/main_thread.h"

namespace talix::shell {
namespace {

using JscValuePtr = GObjectPtr<JSCValue>;

// The reply of one call. Only the main thread answers or releases it: giving
// the answer sends it through WebKit, and a reply released unanswered makes
// WebKit answer it itself from its script context.
class ReplyTarget {
public:
    ReplyTarget(WebKitScriptMessageReply* reply, std::string command)
        : m_reply(webkit_script_message_reply_ref(reply)), m_command(std::move(command)) {}
    ReplyTarget(const ReplyTarget&) = delete;
    ReplyTarget& operator=(const ReplyTarget&) = delete;
    // A call whose answer never came (its sink was dropped) still hears why.
    ~ReplyTarget() {
        if (m_answered) return;
        try {
            send(BRIDGE_REFUSAL_MARK, dispatcher::unanswered_sentence(m_command));
        } catch (...) {
            // Only the sentence's allocation can fail; WebKit then answers
            // the call itself as the reply goes.
        }
    }

    void answer(dispatcher::ReplyStatus status, const json::Ordered& value) {
        if (m_answered) return;
        if (status == dispatcher::ReplyStatus::rejected) {
            if (value.is_string()) return send(BRIDGE_REFUSAL_MARK, value.get_ref<const std::string&>());
            auto text = json::write_compact(value);
            return send(BRIDGE_REFUSAL_MARK, text ? *text : "The TALIX OS command failed.");
        }
        // An answer written where it was made (one that carries bytes) is
        // passed on as it stands.
        if (const auto written = json::written_text_of(value)) return send(BRIDGE_ANSWER_MARK, *written);
        auto text = json::write_compact(value);
        if (!text)
            return send(BRIDGE_REFUSAL_MARK,
                        "The answer of the TALIX OS command could not be written as JSON: " + text.error());
        send(BRIDGE_ANSWER_MARK, *text);
    }

private:
    void send(std::string_view mark, std::string_view text) {
        m_answered = true;
        std::string message;
        message.reserve(mark.size() + text.size());
        message.append(mark).append(text);
        webkit_script_message_reply_return_error_message(m_reply.get(), message.c_str());
    }

    ScriptReplyPtr m_reply;
    std::string m_command;
    bool m_answered = false;
};

// Deletes a ReplyTarget on the main thread, whichever thread lets it go. A
// release posted during exit, after the main loop has stopped, never runs,
// and the reply is left to the process's end.
struct ReleaseOnMain {
    void operator()(ReplyTarget* target) const {
        if (on_main_thread()) {
            delete target;
            return;
        }
        post_to_main([target] { delete target; });
    }
};
using HeldReply = std::unique_ptr<ReplyTarget, ReleaseOnMain>;

Result<dispatcher::Arguments> read_arguments(JSCValue* args) {
    if (args == nullptr || jsc_value_is_undefined(args)) return json::Value::object();
    GCharPtr text(jsc_value_to_json(args, 0));
    if (!text) {
        // A value JSON cannot hold (a function, a cycle): the failed
        // conversion left an exception on the context.
        jsc_context_clear_exception(jsc_value_get_context(args));
        return fail("The arguments of a TALIX OS command must be JSON values.");
    }
    // Read by the dispatcher where the command runs: a call's arguments can
    // hold megabytes of bytes, which this thread must not parse.
    return dispatcher::Arguments(dispatcher::ArgumentText{std::string(text.get())});
}

}  // namespace

void PageTrust::on_load_changed(WebKitWebView* view, WebKitLoadEvent event) {
    const bool interface_page = is_interface_uri(webkit_web_view_get_uri(view));
    switch (event) {
        case WEBKIT_LOAD_STARTED:
        case WEBKIT_LOAD_REDIRECTED:
            m_navigating = true;
            m_navigating_to_interface = interface_page;
            break;
        case WEBKIT_LOAD_COMMITTED:
            m_committed_interface = interface_page;
            m_navigating = false;
            break;
        case WEBKIT_LOAD_FINISHED:
            // Also sent after a failed load; a navigation that failed before
            // committing leaves the earlier document in place.
            m_navigating = false;
            break;
    }
}

void PageTrust::on_web_process_terminated() {
    m_committed_interface = false;
    m_navigating = false;
}

Result<ScriptCall> read_script_call(JSCValue* message) {
    if (message == nullptr || !jsc_value_is_object(message))
        return fail("A TALIX OS command call must be an object with a name and arguments.");
    JscValuePtr name = adopt_object(jsc_value_object_get_property(message, "name"));
    if (!name || !jsc_value_is_string(name.get())) return fail("A TALIX OS command needs a non-empty name.");
    GCharPtr name_text(jsc_value_to_string(name.get()));
    if (!name_text || name_text.get()[0] == '\0') return fail("A TALIX OS command needs a non-empty name.");

    JscValuePtr args = adopt_object(jsc_value_object_get_property(message, "args"));
    auto arguments = TRY(read_arguments(args.get()));
    return ScriptCall{std::string(name_text.get()), std::move(arguments)};
}

dispatcher::ReplySink make_reply_sink(WebKitScriptMessageReply* reply, std::string command) {
    HeldReply target(new ReplyTarget(reply, std::move(command)));
    return [target = std::move(target)](dispatcher::ReplyStatus status, json::Ordered value) mutable {
        if (!target) return;
        if (on_main_thread()) {
            target->answer(status, value);
            target.reset();
            return;
        }
        post_to_main([target = std::move(target), status, value = std::move(value)]() mutable {
            target->answer(status, value);
        });
    };
}

}  // namespace talix::shell
