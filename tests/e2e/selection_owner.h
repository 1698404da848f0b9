// An owner of a test display's CLIPBOARD selection as strict as a desktop
// program: it offers one target (and TARGETS), refuses every other one, and
// hands a large value over in INCR chunks paced by the requestor, as GTK
// and Qt programs do (xclip, by contrast, answers any target with its bytes).
// It serves on a thread of its own over its own connection, and notes each
// target it was asked for and how many bytes it sent. Header-only.
#pragma once

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talix::e2e {

// `bytes` bytes of a worker's log, the text a long paste is made of.
inline std::string log_text(std::size_t bytes) {
    const std::string line = "12:00:01 worker 7 retried the upload of part 42 after a timeout\n";
    std::string out;
    out.reserve(bytes);
    while (out.size() < bytes) out += line.substr(0, std::min(line.size(), bytes - out.size()));
    return out;
}

class SelectionOwner {
public:
    struct Options {
        std::string display;
        std::string type = "UTF8_STRING";
        std::string bytes;
        // Larger values go in chunks of this many bytes.
        std::size_t chunk = 256 * 1024;
        // Whether INCR carries the size (ICCCM's lower bound) or nothing.
        bool incr_size = true;
    };

    explicit SelectionOwner(Options options) : m_options(std::move(options)) {
        m_connection = xcb_connect(m_options.display.c_str(), nullptr);
        if (xcb_connection_has_error(m_connection) != 0) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_clipboard = intern("CLIPBOARD");
        m_targets = intern("TARGETS");
        m_incr = intern("INCR");
        m_type = intern(m_options.type);
        m_window = xcb_generate_id(m_connection);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        xcb_set_selection_owner(m_connection, m_window, m_clipboard, XCB_CURRENT_TIME);
        auto* owner =
            xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, m_clipboard), nullptr);
        m_owns = owner != nullptr && owner->owner == m_window;
        std::free(owner);
        if (m_owns) m_thread = std::thread([this] { serve(); });
    }
    ~SelectionOwner() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_connection != nullptr) xcb_disconnect(m_connection);
    }
    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

    // Whether it holds the selection (and serves it) from now on.
    [[nodiscard]] bool owns() const { return m_owns; }
    // The targets asked for, in order, by name.
    std::vector<std::string> asked() const {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    // Bytes of the value handed over so far, whole or in chunks.
    std::size_t sent() const { return m_sent; }

private:
    struct Transfer {
        std::size_t offset = 0;
    };

    xcb_atom_t intern(const std::string& name) {
        auto* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }
    std::string name_of(xcb_atom_t atom) {
        auto* reply = xcb_get_atom_name_reply(m_connection, xcb_get_atom_name(m_connection, atom), nullptr);
        std::string name = reply != nullptr ? std::string(xcb_get_atom_name_name(reply),
                                                          static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)))
                                            : std::string("?");
        std::free(reply);
        return name;
    }
    void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
        xcb_selection_notify_event_t answer{};
        answer.response_type = XCB_SELECTION_NOTIFY;
        answer.time = request.time;
        answer.requestor = request.requestor;
        answer.selection = request.selection;
        answer.target = request.target;
        answer.property = property;
        xcb_send_event(m_connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&answer));
    }
    void answer(const xcb_selection_request_event_t& request) {
        {
            std::string target = name_of(request.target);
            std::lock_guard lock(m_mutex);
            m_asked.push_back(std::move(target));
        }
        // An old requestor names no property: the target is the property.
        const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
        const std::string& bytes = m_options.bytes;
        if (request.target == m_targets) {
            const xcb_atom_t offered[] = {m_targets, m_type};
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 2,
                                offered);
            notify(request, property);
        } else if (request.target != m_type) {
            notify(request, XCB_ATOM_NONE);
        } else if (bytes.size() <= m_options.chunk) {
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, m_type, 8,
                                static_cast<std::uint32_t>(bytes.size()), bytes.data());
            m_sent += bytes.size();
            notify(request, property);
        } else {
            // The requestor's deletion of each property asks for the next chunk.
            const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(m_connection, request.requestor, XCB_CW_EVENT_MASK, &events);
            const auto size = static_cast<std::uint32_t>(bytes.size());
            xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, request.requestor, property, m_incr, 32,
                                m_options.incr_size ? 1 : 0, &size);
            m_transfers[{request.requestor, property}] = Transfer{};
            notify(request, property);
        }
    }
    void next_chunk(const xcb_property_notify_event_t& change) {
        auto found = m_transfers.find({change.window, change.atom});
        if (found == m_transfers.end() || change.state != XCB_PROPERTY_DELETE) return;
        const std::string& bytes = m_options.bytes;
        const std::size_t length = std::min(m_options.chunk, bytes.size() - found->second.offset);
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, change.window, change.atom, m_type, 8,
                            static_cast<std::uint32_t>(length), bytes.data() + found->second.offset);
        found->second.offset += length;
        m_sent += length;
        // The empty chunk after the last one ends the transfer.
        if (length == 0) m_transfers.erase(found);
    }
    void serve() {
        while (!m_stop) {
            xcb_flush(m_connection);
            pollfd watched{.fd = xcb_get_file_descriptor(m_connection), .events = POLLIN, .revents = 0};
            ::poll(&watched, 1, 50);
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                switch (event->response_type & 0x7f) {
                    case XCB_SELECTION_REQUEST:
                        answer(*reinterpret_cast<xcb_selection_request_event_t*>(event));
                        break;
                    case XCB_PROPERTY_NOTIFY:
                        next_chunk(*reinterpret_cast<xcb_property_notify_event_t*>(event));
                        break;
                    case 0: {
                        // A requestor that went away mid-transfer (BadWindow).
                        const auto* error = reinterpret_cast<xcb_generic_error_t*>(event);
                        std::erase_if(m_transfers,
                                      [&](const auto& entry) { return entry.first.first == error->resource_id; });
                        break;
                    }
                    default:
                        break;
                }
                std::free(event);
            }
            if (xcb_connection_has_error(m_connection) != 0) return;
        }
    }

    Options m_options;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window = 0;
    xcb_atom_t m_clipboard = 0, m_targets = 0, m_incr = 0, m_type = 0;
    bool m_owns = false;
    std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> m_transfers;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_asked;
    std::atomic<std::size_t> m_sent{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace talix::e2e
