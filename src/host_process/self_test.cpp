// The launcher's self-test, run by the "--self-test-host-process" switch from
// inside a package before anything else of the program exists.
#include <cstdio>
#include <cstdlib>

#include "host_process/host_process.h"
#include "process/capture.h"
#include "process/lossy_utf8.h"

namespace talix::host_process {

namespace {

// Generous bounds: the self-test only reports what the children print.
constexpr std::size_t OUTPUT_CAP = 16 * 1024 * 1024;

void write_all(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int report_failure(std::string_view lead, std::string_view detail) {
    std::string line(lead);
    line.append(detail);
    line.push_back('\n');
    write_all(stderr, line);
    return 1;
}

process::CaptureLimits limits() {
    process::CaptureLimits result;
    result.stdout_cap = OUTPUT_CAP;
    result.stderr_cap = OUTPUT_CAP;
    return result;
}

std::optional<std::string_view> process_path() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    return std::string_view(path);
}

}  // namespace

int appimage_self_test() {
    const char* appdir = std::getenv("APPDIR");
    if (appdir == nullptr) {
        write_all(stderr, "host process self-test needs APPDIR\n");
        return 1;
    }
    const std::string package_folder(appdir);

    // The host interpreter must start outside the package and import its
    // standard library despite the package's PYTHONHOME/PYTHONPATH.
    process::Command python = host_command_with_path("python3", process_path());
    python.args({"-c", "import encodings, json; print('ok')"})
        .env("PYTHONDONTWRITEBYTECODE", "1")
        .set_stdin(process::Stdio::null());
    auto python_run = process::run_captured(python, limits());
    if (!python_run) return report_failure("host Python did not start: ", python_run.error());
    if (!python_run->status.success() || python_run->stdout_bytes != "ok\n") {
        return report_failure("host Python import failed: ", process::lossy_utf8(python_run->stderr_bytes));
    }

    // The packaged command-line tool, a script inside the package, run by
    // the host shell under the cleaned environment.
    std::string tools_dir = package_folder;
    for (std::string_view part : {"usr/lib", "TALIX OS", "tools"}) {
        if (!tools_dir.empty() && tools_dir.back() != '/') tools_dir.push_back('/');
        tools_dir.append(part);
    }
    std::string tool = tools_dir + "/talix";
    process::Command shell = host_command_with_path("sh", process_path());
    shell.arg(tool)
        .arg("help")
        .env("TALIX_TOOLS_DIR", tools_dir)
        .env("PYTHONDONTWRITEBYTECODE", "1")
        .set_stdin(process::Stdio::null());
    auto shell_run = process::run_captured(shell, limits());
    if (!shell_run) return report_failure("packaged talix did not start: ", shell_run.error());
    if (!shell_run->status.success()) {
        return report_failure("packaged talix help failed: ", process::lossy_utf8(shell_run->stderr_bytes));
    }

    write_all(stdout, "host-process-self-test: ok\n");
    return 0;
}

}  // namespace talix::host_process
