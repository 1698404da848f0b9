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

struct ReplyTarget {
    ScriptReplyPtr reply;
    GObjectPtr<JSCContext> context;
};

void answer_error(WebKitScriptMessageReply* reply, const std::string& sentence) {
    webkit_script_message_reply_return_error_message(reply, sentence.c_str());
}

void deliver(ReplyTarget& target, dispatcher::ReplyStatus status, const json::Ordered& value) {
    if (status == dispatcher::ReplyStatus::rejected) {
        if (value.is_string()) {
            answer_error(target.reply.get(), value.get_ref<const std::string&>());
            return;
        }
        auto text = json::write_compact(value);
        answer_error(target.reply.get(), text ? *text : "The TALIX OS command failed.");
        return;
    }
    auto text = json::write_compact(value);
    if (!text) {
        answer_error(target.reply.get(), "The answer of the TALIX OS command could not be written as JSON: " + text.error());
        return;
    }
    // The answer travels as its JSON text and the page parses it: WebKit does
    // not keep an object's key order when it hands a JavaScript value across,
    // and the interface must see the keys in the order the core wrote them.
    JscValuePtr result = adopt_object(jsc_value_new_string(target.context.get(), text->c_str()));
    webkit_script_message_reply_return_value(target.reply.get(), result.get());
}

Result<dispatcher::Arguments> read_arguments(JSCValue* args) {
    if (args == nullptr || jsc_value_is_undefined(args)) return json::Value::object();
    GCharPtr text(jsc_value_to_json(args, 0));
    if (!text) {
        // A value JSON cannot hold (a function, a cycle): the failed
        // conversion left an exception on the context.
        jsc_context_clear_exception(jsc_value_get_context(args));
        return fail("The arguments of a TALIX OS command must be JSON values.");
    }
    auto value = json::parse_strict(text.get());
    if (!value) return fail("The arguments of a TALIX OS command could not be read: " + value.error());
    return dispatcher::Arguments(std::move(*value));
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

dispatcher::ReplySink make_reply_sink(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto target = std::make_unique<ReplyTarget>(ReplyTarget{
        ScriptReplyPtr(webkit_script_message_reply_ref(reply)), retain_object(context)});
    return [target = std::move(target)](dispatcher::ReplyStatus status, json::Ordered value) mutable {
        if (on_main_thread()) {
            deliver(*target, status, value);
            return;
        }
        post_to_main([target = std::move(target), status, value = std::move(value)]() mutable {
            deliver(*target, status, value);
        });
    };
}

}  // namespace talix::shell
