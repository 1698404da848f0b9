// An X client that holds the CLIPBOARD selection of a test's display with a
// file's bytes under one target type: xclip serving in the foreground (so it
// is this object's own child), stopped (SIGSTOP) on request to play an owner
// that never answers, killed and reaped when dropped. Header-only; one
// thread.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace talix::e2e {

class ClipboardOwner {
public:
    ClipboardOwner(const std::string& display, const std::string& type, const std::string& file) {
        std::vector<std::string> env_text;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!std::string_view(*entry).starts_with("DISPLAY=")) env_text.emplace_back(*entry);
        }
        env_text.push_back("DISPLAY=" + display);
        std::vector<char*> envp;
        for (auto& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string args[] = {"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&m_pid, "xclip", nullptr, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    }
    ~ClipboardOwner() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    ClipboardOwner(const ClipboardOwner&) = delete;
    ClipboardOwner& operator=(const ClipboardOwner&) = delete;

    [[nodiscard]] bool started() const { return m_pid > 0; }
    bool stop() { return ::kill(m_pid, SIGSTOP) == 0; }

private:
    pid_t m_pid = -1;
};

}  // namespace talix::e2e
