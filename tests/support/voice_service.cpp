#include "support/voice_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/build_tree.h"
#include "support/file_text.h"

namespace talix::test {

Result<LocalVoiceService> LocalVoiceService::start(const std::filesystem::path& folder, std::string_view health) {
    LocalVoiceService service;
    service.m_health = folder / "health.json";
    service.m_script = folder / "script.json";
    service.m_log = folder / "requests.log";
    std::ofstream(service.m_health) << health;
    std::ofstream(service.m_script) << "{}";
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe failed");
    SpawnOptions options;
    options.argv = {"/usr/bin/python3", in_source_tree("tests/voice/voice_service_standin.py"),
                    service.m_health.string(), service.m_script.string(), service.m_log.string()};
    options.stdout_fd = pipe_fds[1];
    options.stderr_fd = SpawnOptions::INHERIT;
    auto child = ChildProcess::spawn(options);
    ::close(pipe_fds[1]);
    if (!child) {
        ::close(pipe_fds[0]);
        return fail(child.error());
    }
    service.m_child = std::move(*child);
    // The stand-in prints its port once it listens.
    std::string line;
    char c = 0;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(pipe_fds[0]);
    if (line.empty()) return fail("the voice service stand-in did not start");
    service.m_url = "http://127.0.0.1:" + line;
    return service;
}

void LocalVoiceService::script(std::string_view json) const { std::ofstream(m_script) << json; }

std::string LocalVoiceService::log() const {
    std::ifstream in(m_log);
    return ::talix::test::stream_text(in);
}

}  // namespace talix::test
