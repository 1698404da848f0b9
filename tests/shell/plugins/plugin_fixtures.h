// Stand-ins for the desktop programs and services the plugins talk to: a
// fake program on PATH that records its arguments, a private D-Bus bus for
// this test process, and a D-Bus service answered from a thread of its own.
// Used from the test's main thread.
#pragma once

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/bus_config.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace talix::shell::plugins::testing {

// A folder of fake programs put first on PATH. Each program writes its
// arguments (NUL-separated) to "<name>.args" in the folder and exits 0. The
// packaged-run variables are cleared so the host launcher searches PATH
// as an ordinary installation does.
class FakePrograms {
public:
    static Result<std::unique_ptr<FakePrograms>> create() {
        auto dir = TRY(test::TempDir::create("talix-fake-bin"));
        std::unique_ptr<FakePrograms> fakes(new FakePrograms(std::move(dir)));
        fakes->m_env.unset("APPIMAGE");
        fakes->m_env.unset("APPDIR");
        fakes->m_env.set("PATH", fakes->m_dir.path().native() + ":/usr/bin:/bin");
        return fakes;
    }

    // Adds a program named `name` that records its arguments.
    Result<void> add(const std::string& name) {
        const std::string record = m_dir.file(name + ".args");
        // The record is written under another name and renamed, so a reader
        // never sees half of it.
        const std::string script = fmt::format(
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '{0}.part'\n"
            "mv '{0}.part' '{0}'\n",
            record);
        TRY(m_dir.write_file(name, script, 0755));
        return {};
    }

    // Leaves PATH holding only an empty folder, so no program is found.
    void hide_all() { m_env.set("PATH", empty_folder()); }

    // The arguments `name` was started with, waiting (bounded) for it to run.
    Result<std::vector<std::string>> arguments_of(const std::string& name) const {
        const std::filesystem::path record = m_dir.file(name + ".args");
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(record)) {
            if (std::chrono::steady_clock::now() > give_up)
                return fail(fmt::format("{} was not started (no record of its arguments)", name));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string bytes = TRY(test::read_text_file(record));
        std::vector<std::string> arguments;
        std::size_t start = 0;
        for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
            arguments.push_back(bytes.substr(start, end - start));
        return arguments;
    }

    bool was_started(const std::string& name) const { return std::filesystem::exists(m_dir.file(name + ".args")); }

    const std::filesystem::path& folder() const { return m_dir.path(); }

private:
    explicit FakePrograms(test::TempDir dir) : m_dir(std::move(dir)) {}
    std::string empty_folder() {
        std::filesystem::create_directories(m_dir.path() / "empty");
        return (m_dir.path() / "empty").native();
    }

    test::TempDir m_dir;
    test::ScopedEnv m_env;
};

// One private dbus-daemon for the whole test process, with no service files
// (nothing can be activated on it) and open to this user only. GLib keeps one
// shared session connection per process, so the bus lives until the process
// ends rather than per test.
class PrivateBus {
public:
    static Result<const PrivateBus*> get() {
        static Result<std::unique_ptr<PrivateBus>> bus = start();
        if (!bus.has_value()) return fail(bus.error());
        return bus->get();
    }

    const std::string& address() const { return m_address; }

private:
    static Result<std::unique_ptr<PrivateBus>> start() {
        auto dir = TRY(test::TempDir::create("talix-bus"));
        const std::string config = test::private_session_bus_config("unix:dir=" + dir.path().native());
        auto config_path = TRY(dir.write_file("bus.conf", config));
        auto pipe = TRY(test::Pipe::create());
        test::SpawnOptions options;
        options.argv = {"dbus-daemon", "--nofork", "--config-file=" + config_path.native(), "--print-address=3"};
        options.extra_fds = {{pipe.write, 3}};
        auto daemon = TRY(test::ChildProcess::spawn(options));
        pipe.close_write();
        std::string address;
        char buffer[512];
        while (address.find('\n') == std::string::npos) {
            TRY(test::wait_readable(pipe.read, std::chrono::seconds(20), "the private bus address"));
            ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
            if (n <= 0) return fail("dbus-daemon ended before it gave its address");
            address.append(buffer, static_cast<std::size_t>(n));
        }
        address.resize(address.find('\n'));
        std::unique_ptr<PrivateBus> bus(new PrivateBus());
        bus->m_dir.emplace(std::move(dir));
        bus->m_daemon = std::move(daemon);
        bus->m_address = std::move(address);
        return bus;
    }

    PrivateBus() = default;
    std::optional<test::TempDir> m_dir;
    test::ChildProcess m_daemon;
    std::string m_address;
};

// A D-Bus object served from a thread of its own (so a blocking call from the
// test's thread still gets its answer), owning `bus_name` on the private bus.
// `answer` runs on the service thread for each method call and returns the
// reply body (or null for an empty reply).
class FakeService {
public:
    using Answer = std::function<GVariant*(const std::string& method, GVariant* parameters)>;

    static Result<std::unique_ptr<FakeService>> start(const std::string& address, std::string bus_name,
                                                      std::string object_path, std::string introspection,
                                                      Answer answer) {
        std::unique_ptr<FakeService> service(new FakeService());
        service->m_answer = std::move(answer);
        service->m_context = g_main_context_new();
        service->m_loop = g_main_loop_new(service->m_context, FALSE);
        std::promise<Result<void>> ready;
        auto ready_future = ready.get_future();
        service->m_thread = std::thread([s = service.get(), address, bus_name, object_path, introspection,
                                         ready = std::move(ready)]() mutable {
            g_main_context_push_thread_default(s->m_context);
            ready.set_value(s->serve(address, bus_name, object_path, introspection));
            g_main_loop_run(s->m_loop);
            if (s->m_connection != nullptr) {
                if (s->m_registration != 0) g_dbus_connection_unregister_object(s->m_connection, s->m_registration);
                g_dbus_connection_close_sync(s->m_connection, nullptr, nullptr);
                g_object_unref(s->m_connection);
            }
            g_main_context_pop_thread_default(s->m_context);
        });
        TRY(ready_future.get());
        return service;
    }

    ~FakeService() {
        if (m_thread.joinable()) {
            g_main_context_invoke(m_context, +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            }, m_loop);
            m_thread.join();
        }
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    // Calls answered so far; each reply has reached the bus by the time it
    // is counted.
    int replies_sent() const { return m_replies.load(); }

private:
    FakeService() = default;

    Result<void> serve(const std::string& address, const std::string& bus_name, const std::string& object_path,
                       const std::string& introspection) {
        auto connected = talix::test::connect_to_bus(address);
        if (!connected) return fail("could not connect to the private bus: " + connected.error());
        m_connection = *connected;
        GError* error = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection.c_str(), &error);
        if (node == nullptr) return take_error("parse the service description", error);
        static const GDBusInterfaceVTable vtable = {&FakeService::on_call, nullptr, nullptr, {}};
        m_registration = g_dbus_connection_register_object(m_connection, object_path.c_str(), node->interfaces[0],
                                                           &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        if (m_registration == 0) return take_error("register the service object", error);
        auto owned = talix::test::own_name(m_connection, bus_name.c_str(), 10000);
        if (!owned) return fail("could not own " + bus_name + ": " + owned.error());
        if (!*owned) return fail("could not own " + bus_name + " on the private bus");
        return {};
    }

    static Result<void> take_error(const std::string& what, GError* error) {
        std::string text = fmt::format("could not {}: {}", what, error != nullptr ? error->message : "?");
        g_clear_error(&error);
        return fail(text);
    }

    static void on_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_data) {
        auto* self = static_cast<FakeService*>(self_data);
        GVariant* body = self->m_answer(method, parameters);
        g_dbus_method_invocation_return_value(invocation, body);
        // The bus handles a connection's messages in order: once it answers
        // this call, the reply above has been passed on to the caller.
        GVariant* flushed = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (flushed != nullptr) g_variant_unref(flushed);
        self->m_replies.fetch_add(1);
    }

    Answer m_answer;
    std::atomic<int> m_replies{0};
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    GDBusConnection* m_connection = nullptr;
    guint m_registration = 0;
    std::thread m_thread;
};

}  // namespace talix::shell::plugins::testing
