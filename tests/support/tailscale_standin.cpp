#include "support/tailscale_standin.h"

#include <fstream>
#include <sstream>

#include "support/build_tree.h"

namespace talix::test {

Result<std::unique_ptr<TailscaleStandin>> TailscaleStandin::install() {
    TempDir dir = TRY(TempDir::create("talix-tailscale"));
    const std::filesystem::path bin = dir.path() / "bin";
    std::error_code error;
    std::filesystem::create_directory(bin, error);
    if (error) return fail("cannot make the stand-in's folder: " + error.message());
    std::filesystem::create_symlink(in_source_tree("tests/support/tailscale_standin/tailscale"), bin / "tailscale",
                                    error);
    if (error) return fail("cannot link the stand-in: " + error.message());
    std::unique_ptr<TailscaleStandin> standin(new TailscaleStandin(std::move(dir), bin));
    const std::string old_path = env_value("PATH").value_or("/usr/bin:/bin");
    standin->m_env.set("PATH", bin.string() + ":" + old_path);
    standin->m_env.set("TALIX_TAILSCALE_STANDIN_DIR", standin->folder().string());
    return standin;
}

void TailscaleStandin::write(const std::string& name, std::string_view text) const {
    std::ofstream out(folder() / name, std::ios::binary | std::ios::trunc);
    out << text;
}

void TailscaleStandin::set_output(std::string_view command, std::string_view text) {
    write(std::string(command) + ".out", text);
}

void TailscaleStandin::set_exit(std::string_view command, int code) {
    write(std::string(command) + ".exit", std::to_string(code));
}

void TailscaleStandin::set_mode(std::string_view command, std::string_view mode) {
    write(std::string(command) + ".mode", mode);
}

void TailscaleStandin::reset() {
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        if (entry.is_regular_file() && entry.path().filename() != "calls.log") std::filesystem::remove(entry.path());
    }
}

void TailscaleStandin::set_setup_target(std::string_view target) { write("serve-setup.target", target); }

void TailscaleStandin::release(std::string_view command) { write(std::string(command) + ".release", ""); }

void TailscaleStandin::set_serve_state(std::string_view json) { write("serve.state", json); }

bool TailscaleStandin::serve_state_written() const { return std::filesystem::exists(folder() / "serve.state"); }

std::vector<std::string> TailscaleStandin::calls() const {
    std::ifstream in(folder() / "calls.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<int> TailscaleStandin::hanging_pids(std::string_view command) const {
    std::ifstream in(folder() / (std::string(command) + ".pids"));
    std::vector<int> pids;
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
}

std::string tailscale_status_json(std::string_view backend_state, std::string_view dns_name,
                                  const std::vector<std::string>& ips) {
    std::ostringstream out;
    out << "{\n  \"Version\": \"1.76.6-t1234abcd\",\n  \"TUN\": true,\n  \"BackendState\": \"" << backend_state
        << "\",\n  \"AuthURL\": \"\",\n  \"TailscaleIPs\": [";
    for (std::size_t i = 0; i < ips.size(); ++i) out << (i ? ", " : "") << '"' << ips[i] << '"';
    out << "],\n  \"Self\": {\n    \"ID\": \"nTEST1CNTRL\",\n    \"HostName\": \"desk\",\n    \"DNSName\": \""
        << dns_name << "\",\n    \"OS\": \"linux\",\n    \"TailscaleIPs\": [";
    for (std::size_t i = 0; i < ips.size(); ++i) out << (i ? ", " : "") << '"' << ips[i] << '"';
    out << "],\n    \"Online\": true\n  },\n  \"MagicDNSSuffix\": \"tail1234.ts.net\",\n"
           "  \"CurrentTailnet\": {\"Name\": \"user@example.com\", \"MagicDNSSuffix\": \"tail1234.ts.net\", "
           "\"MagicDNSEnabled\": true}\n}\n";
    return out.str();
}

}  // namespace talix::test
