// A program of another user (uid and gid 65534, through setpriv; needs root)
// holding a loopback TCP port: tests/support/port_squatter.py, run from a
// copy in a folder of its own, since the checkout may be closed to that user.
// It reports the bytes of every connection it accepted, so a test can check
// it was sent nothing. Dropping the object stops it. One thread at a time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "support/child_process.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace talix::test {

class PortSquatter {
public:
    static constexpr unsigned OTHER_UID = test::OTHER_UID;

    [[nodiscard]] static Result<PortSquatter> start(const std::string& host, std::uint16_t port) {
        if (::geteuid() != 0) return fail("a squatter of another uid needs root");
        PortSquatter squatter;
        squatter.m_folder.emplace(TRY(TempDir::create("talix-port-squatter")));
        const std::string script = TRY(copy_for_other_user("tests/support/port_squatter.py", squatter.m_folder->path()));
        auto pipe = TRY(Pipe::create());
        SpawnOptions options;
        options.argv = python_as_other_user(script, {host, std::to_string(port)});
        options.stdout_fd = pipe.write;
        options.stderr_fd = SpawnOptions::INHERIT;
        squatter.m_child = TRY(ChildProcess::spawn(options));
        pipe.close_write();
        squatter.m_pipe = std::move(pipe);
        while (squatter.m_output.find('\n') == std::string::npos) {
            TRY(wait_readable(squatter.m_pipe.read, std::chrono::seconds(30), "the port squatter"));
            char chunk[64];
            const ssize_t n = ::read(squatter.m_pipe.read, chunk, sizeof chunk);
            if (n <= 0) return fail("the port squatter ended before it listened");
            squatter.m_output.append(chunk, static_cast<std::size_t>(n));
        }
        const std::string line = squatter.m_output.substr(0, squatter.m_output.find('\n'));
        if (!line.starts_with("ready ")) return fail("the port squatter said " + line);
        squatter.m_port = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
        squatter.m_output.erase(0, line.size() + 1);
        ::fcntl(squatter.m_pipe.read, F_SETFL, ::fcntl(squatter.m_pipe.read, F_GETFL) | O_NONBLOCK);
        return squatter;
    }

    std::uint16_t port() const { return m_port; }

    // Everything it has printed since it listened: one "got <bytes>" line per
    // connection it accepted and closed.
    std::string reports() {
        char chunk[256];
        for (;;) {
            const ssize_t n = ::read(m_pipe.read, chunk, sizeof chunk);
            if (n <= 0) break;
            m_output.append(chunk, static_cast<std::size_t>(n));
        }
        return m_output;
    }

private:
    // Before the child: it goes after the child is stopped.
    std::optional<TempDir> m_folder;
    ChildProcess m_child;
    Pipe m_pipe;
    std::uint16_t m_port = 0;
    std::string m_output;
};

}  // namespace talix::test
