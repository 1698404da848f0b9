// TailscaleStandin: puts the scripted `tailscale` stand-in first on PATH for
// this process (and the children it starts) and gives the test its steering
// folder: the output, exit code and mode of each command line, the Serve
// state a successful setup writes, and the log of every run. The process
// environment is changed while the object lives, so make and drop it on the
// test's main thread while no other thread reads the environment.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace talix::test {

class TailscaleStandin {
public:
    // Command names: "status", "serve-status", "serve-setup".
    [[nodiscard]] static Result<std::unique_ptr<TailscaleStandin>> install();

    void set_output(std::string_view command, std::string_view text);
    void set_exit(std::string_view command, int code);
    // "hang", "flood" or "wait" (until release()).
    void set_mode(std::string_view command, std::string_view mode);
    // Lets a command in "wait" mode go on.
    void release(std::string_view command);
    // Forgets every output, exit code, mode, target and Serve state (the
    // log stays).
    void reset();
    // The proxy target a successful setup writes.
    void set_setup_target(std::string_view target);
    // The Serve state as if a setup had already run.
    void set_serve_state(std::string_view json);
    [[nodiscard]] bool serve_state_written() const;
    // The arguments of every run so far, one line per run.
    [[nodiscard]] std::vector<std::string> calls() const;
    // Process ids a hanging command recorded (itself and its partner).
    [[nodiscard]] std::vector<int> hanging_pids(std::string_view command) const;
    // The folder holding the program (for a PATH of one's own).
    [[nodiscard]] const std::filesystem::path& bin_folder() const { return m_bin; }
    [[nodiscard]] const std::filesystem::path& folder() const { return m_dir.path(); }

private:
    TailscaleStandin(TempDir dir, std::filesystem::path bin) : m_dir(std::move(dir)), m_bin(std::move(bin)) {}
    void write(const std::string& name, std::string_view text) const;

    TempDir m_dir;
    std::filesystem::path m_bin;
    ScopedEnv m_env;
};

// A `tailscale status --json` output in the program's form.
[[nodiscard]] std::string tailscale_status_json(std::string_view backend_state, std::string_view dns_name,
                                                const std::vector<std::string>& ips);

}  // namespace talix::test
