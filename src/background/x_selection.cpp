#include "background/x_selection.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace talix::x_selection {

namespace {

constexpr std::string_view NO_DISPLAY = "The clipboard could not be reached; paste again.";
constexpr std::string_view NOT_TEXT = "The clipboard's text could not be read; copy it again.";

struct ConnectionClose {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionClose>;

template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
Owned<Reply> owned(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

xcb_atom_t intern(xcb_connection_t* connection, std::string_view name) {
    auto reply = owned(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The next event `wanted` accepts, the others dropped; none past the deadline
// (the answer a stuck owner gets) or when the connection broke.
template <typename Wanted>
Result<Owned<xcb_generic_event_t>> next_event(xcb_connection_t* connection,
                                              std::chrono::steady_clock::time_point deadline, Wanted wanted) {
    for (;;) {
        while (auto event = owned(xcb_poll_for_event(connection))) {
            if (wanted(event.get())) return event;
        }
        if (xcb_connection_has_error(connection) != 0) return fail(std::string(NO_DISPLAY));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(std::string(SELECTION_TIMEOUT));
        pollfd watched{.fd = xcb_get_file_descriptor(connection), .events = POLLIN, .revents = 0};
        ::poll(&watched, 1, static_cast<int>(left.count()));
    }
}

// The property's value from `offset` (in 32-bit units, as the protocol
// counts), at most `units` of them, deleted once read whole.
Owned<xcb_get_property_reply_t> read_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                                              bool remove, std::uint32_t units) {
    return owned(xcb_get_property_reply(
        connection, xcb_get_property(connection, remove ? 1 : 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, units),
        nullptr));
}

Property property_of(xcb_get_property_reply_t* reply) {
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
    const int length = xcb_get_property_value_length(reply);
    return Property{.type = reply->type,
                    .format = reply->format,
                    .bytes = std::string_view(data, length > 0 ? static_cast<std::size_t>(length) : 0),
                    .bytes_after = reply->bytes_after};
}

}  // namespace

std::string too_long_sentence(std::size_t limit) {
    constexpr std::size_t MIB = 1024 * 1024;
    const std::string bound =
        limit % MIB == 0 ? std::to_string(limit / MIB) + " MiB" : std::to_string(limit) + " bytes";
    return "The clipboard holds more than the " + bound + " a pasted text may be; copy a shorter part.";
}

Result<void> TextAssembly::append(const Property& property) {
    if (property.format != 8 || property.type != m_type) return fail(std::string(NOT_TEXT));
    if (property.bytes.size() > m_limit - m_text.size()) return fail(too_long_sentence(m_limit));
    m_text.append(property.bytes);
    return {};
}

Result<TextAssembly::Next> TextAssembly::first(const Property& property) {
    if (property.type == m_incr) {
        // The owner's lower bound of what it will send, when it gives one
        // (xclip does not); the server hands 32-bit items over in the
        // client's own byte order.
        if (property.format == 32 && property.bytes.size() >= 4) {
            std::uint32_t at_least = 0;
            std::memcpy(&at_least, property.bytes.data(), sizeof at_least);
            if (at_least > m_limit) return fail(too_long_sentence(m_limit));
        }
        return Next::more;
    }
    if (property.type != m_type) return Next::not_offered;
    if (static_cast<std::size_t>(property.bytes_after) > m_limit) return fail(too_long_sentence(m_limit));
    TRY(append(property));
    if (property.bytes_after != 0) return fail(std::string(NOT_TEXT));
    return Next::done;
}

Result<TextAssembly::Next> TextAssembly::chunk(const Property& property) {
    if (property.bytes.empty() && property.bytes_after == 0) return Next::done;
    if (property.bytes_after != 0) return fail(std::string(NOT_TEXT));
    if (property.type != m_type) return Next::not_offered;
    TRY(append(property));
    return Next::more;
}

Result<std::optional<std::string>> read_clipboard(const std::string& display, std::string_view target,
                                                  std::size_t limit, std::chrono::steady_clock::time_point deadline) {
    int screen_number = 0;
    Connection connection(xcb_connect(display.c_str(), &screen_number));
    xcb_connection_t* c = connection.get();
    if (xcb_connection_has_error(c) != 0) return fail(std::string(NO_DISPLAY));
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0) return fail(std::string(NO_DISPLAY));

    const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
    const xcb_atom_t wanted_type = intern(c, target);
    const xcb_atom_t incr = intern(c, "INCR");
    // The property on our own window the owner writes into; a leading
    // underscore marks it private to this client, as X's conventions ask.
    const xcb_atom_t into = intern(c, "_TALIX_PASTE");
    if (clipboard == XCB_ATOM_NONE || wanted_type == XCB_ATOM_NONE || incr == XCB_ATOM_NONE || into == XCB_ATOM_NONE)
        return fail(std::string(NO_DISPLAY));
    {
        auto owner = owned(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
        if (!owner) return fail(std::string(NO_DISPLAY));
        if (owner->owner == XCB_WINDOW_NONE) return std::nullopt;
    }

    // An unmapped window of our own that the owner writes the text on; its
    // property changes pace an INCR transfer. Closing the connection
    // destroys it, which is how a refused transfer is ended for the owner.
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_convert_selection(c, window, clipboard, wanted_type, into, XCB_CURRENT_TIME);
    xcb_flush(c);

    auto notified = TRY(next_event(c, deadline, [&](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
        return reinterpret_cast<xcb_selection_notify_event_t*>(event)->requestor == window;
    }));
    if (reinterpret_cast<xcb_selection_notify_event_t*>(notified.get())->property == XCB_ATOM_NONE)
        return std::nullopt;

    TextAssembly text(incr, wanted_type, limit);
    // First its size (the value's first item and what is beyond it), so a
    // selection past the limit is refused without its bytes crossing over.
    auto head = read_property(c, window, into, false, 1);
    if (!head) return fail(std::string(NO_DISPLAY));
    if (head->type == incr) {
        TRY(text.first(property_of(head.get())));
    } else {
        if (head->type != wanted_type) return std::nullopt;
        if (head->bytes_after > limit) return fail(too_long_sentence(limit));
        const std::uint32_t units = (static_cast<std::uint32_t>(xcb_get_property_value_length(head.get())) +
                                     head->bytes_after + 3) / 4;
        auto whole = read_property(c, window, into, true, units);
        if (!whole) return fail(std::string(NO_DISPLAY));
        if (TRY(text.first(property_of(whole.get()))) == TextAssembly::Next::not_offered) return std::nullopt;
        return text.take();
    }
    // Deleting the INCR property asks the owner for the first chunk; each
    // chunk read (and deleted) asks for the next, until an empty one.
    xcb_delete_property(c, window, into);
    xcb_flush(c);
    for (;;) {
        TRY(next_event(c, deadline, [&](xcb_generic_event_t* event) {
            if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
            return change->window == window && change->atom == into && change->state == XCB_PROPERTY_NEW_VALUE;
        }));
        // A chunk that would pass the limit is left unread and undeleted, so
        // the owner is not asked for another.
        auto size = read_property(c, window, into, false, 0);
        if (!size) return fail(std::string(NO_DISPLAY));
        if (!text.takes(size->bytes_after)) return fail(too_long_sentence(limit));
        auto piece = read_property(c, window, into, true, (size->bytes_after + 3) / 4);
        if (!piece) return fail(std::string(NO_DISPLAY));
        const TextAssembly::Next next = TRY(text.chunk(property_of(piece.get())));
        xcb_flush(c);
        if (next == TextAssembly::Next::done) return text.take();
        if (next == TextAssembly::Next::not_offered) return std::nullopt;
    }
}

}  // namespace talix::x_selection
