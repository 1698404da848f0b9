// talix-model-probe <model file>: loads the file once with llama.cpp and
// says on standard output what the load showed (model_probe.h). An abort of
// llama.cpp on a file it cannot use ends this process only. Its progress
// lines stop it with SIGPIPE once the program that asked has gone.
#include <unistd.h>

#include <csignal>
#include <string>

#include "ruvek/local_engine/model_probe.h"

namespace {

void write_all(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const auto wrote = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (wrote <= 0) std::_Exit(3);
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::signal(SIGPIPE, SIG_DFL);
    namespace le = talix::ruvek::local_engine;
    float told = -1.0f;
    const le::LoadProgress progress = [&](float fraction) {
        if (fraction < 1.0f && fraction - told < 0.005f) return;
        told = fraction;
        write_all(le::probe_progress_line(fraction));
    };
    write_all(le::probe_answer_line(le::probe_in_this_process(argv[1], progress)));
    return 0;
}
