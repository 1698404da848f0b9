// talix: sends one request to the running TALIX OS over its local control
// socket and prints the reply: indented, one field a line, on a terminal;
// the compact reply line otherwise or with --json. The command words name the action
// ("talix reflex status", "talix memory sensitive unseal --item-id ID");
// options give its fields. Passwords and API keys are never taken from the
// command line or the environment: they are read from the terminal with
// echo off, or from standard input when that is not a terminal. Nothing is
// asked for or sent before the socket's folders, the socket and the process
// behind it are found to be this user's.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/secret.h"
#include "cli/error_words.h"
#include "cli/reply_words.h"
#include "cli/transfer_summary.h"

namespace {

using talix::json::Value;

constexpr std::string_view USAGE = R"(Usage: talix <command> [options]

Commands:
  connect <runtime>...             connect Kelda runtimes (grok, codex, claude, cursor)
  kelda status
  core status
  core use --runtime codex|claude [--model ID]
  reflex status | enable | disable | test
  reflex set-key                   reads the Pel API key from the terminal or standard input
  ondova runtimes
  ondova agents list | enable | disable
  ondova agents connect --runtime codex|claude [--name NAME] [--cwd /absolute/folder]
  ondova agents disconnect --agent-id ID
  ondova pair                      (also: ondova pair create)
  ondova pair status
  memory sensitive list
  memory sensitive mark | unseal --item-id ID
  skills withdraw | mark-sensitive | unmark-sensitive --item-id ID
  accounts transfer preview --from account.N [--rows]
                                   on a terminal: what would move and the next step;
                                   --rows (or --json) prints every counted table
  accounts transfer prepare --from account.N --source-login NAME --destination-email EMAIL [--source-name NAME]
  accounts transfer execute | rollback | complete --transfer ID --destination-email EMAIL
  accounts transfer status [--transfer ID] [--remote --destination-email EMAIL]
  sessions list | read | touch | attach | detach | search | sources | reindex | progress [--session JSON]

Steps that need a password read it from the terminal with echo off, or from
standard input when that is not a terminal.

On a terminal the reply is said in sentences (the tool states of connect,
core and ondova runtimes) or printed one field a line; --json prints the
reply as one compact JSON line, as it is printed when the output is not a
terminal.
)";

// Options that take a value, and the request key each fills.
const std::map<std::string_view, std::string_view>& value_options() {
    static const std::map<std::string_view, std::string_view> options = {
        {"--runtime", "runtime"},
        {"--model", "model"},
        {"--from", "from"},
        {"--name", "name"},
        {"--cwd", "cwd"},
        {"--agent-id", "agent_id"},
        {"--item-id", "item_id"},
        {"--session", "session"},
        {"--transfer", "transfer_id"},
        {"--source-login", "source_login"},
        {"--source-name", "source_name"},
        {"--destination-email", "destination_email"},
    };
    return options;
}

bool is_transfer_key(std::string_view key) {
    return key == "transfer_id" || key == "source_login" || key == "source_name" || key == "destination_email";
}

// The runtimes connect knows, as the user types them.
constexpr std::string_view CONNECT_RUNTIMES[] = {"grok", "codex", "claude", "cursor"};
constexpr std::string_view NAME_A_RUNTIME =
    "Name the runtimes to connect: grok, codex, claude or cursor (for example talix connect claude).";

// A refusal the client gives itself: the sentence on standard error on a
// terminal, the reply line's form with --json, so scripts read one shape.
int refuse(const std::string& sentence, bool compact) {
    if (compact) {
        std::cout << talix::json::write_compact(Value{{"error", sentence}}).value_or("{}") << "\n";
    } else {
        std::cerr << "talix: " << sentence << "\n";
    }
    return 2;
}

int usage_error(const std::string& sentence) {
    std::cerr << "talix: " << sentence << "; run talix --help for the commands.\n";
    return 2;
}

// The action named by the command words, or none.
std::optional<std::string> action_of(const std::vector<std::string>& words) {
    std::string joined;
    for (const auto& word : words) {
        if (!joined.empty()) joined.push_back('.');
        joined += word;
    }
    if (joined == "ondova.pair") return std::string("ondova.pair.create");
    static const std::vector<std::string_view> known = {
        "kelda.status",         "core.status",
        "core.use",             "reflex.status",
        "reflex.enable",        "reflex.disable",
        "reflex.test",          "reflex.set-key",
        "ondova.runtimes",      "ondova.agents.list",
        "ondova.agents.connect", "ondova.agents.disconnect",
        "ondova.agents.enable", "ondova.agents.disable",
        "ondova.pair.create",   "ondova.pair.status",
        "memory.sensitive.list", "memory.sensitive.mark",
        "memory.sensitive.unseal", "skills.withdraw",
        "skills.mark-sensitive", "skills.unmark-sensitive",
        "accounts.transfer.preview", "accounts.transfer.prepare",
        "accounts.transfer.execute", "accounts.transfer.status",
        "accounts.transfer.rollback", "accounts.transfer.complete",
        "sessions.list",        "sessions.read",
        "sessions.touch",       "sessions.attach",
        "sessions.detach",      "sessions.search",
        "sessions.sources",     "sessions.reindex",
        "sessions.progress",
    };
    for (auto name : known) {
        if (joined == name) return joined;
    }
    return std::nullopt;
}

// One line of secret text: from the terminal with echo off when standard
// input is one, else from standard input. None when nothing could be read.
std::optional<talix::SecretString> read_secret(std::string_view prompt) {
    std::string line;
    if (::isatty(STDIN_FILENO) != 0) {
        termios saved{};
        const bool have_terminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
        std::cerr << prompt << std::flush;
        if (have_terminal) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
        const bool read = static_cast<bool>(std::getline(std::cin, line));
        if (have_terminal) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << "\n";
        if (!read) return std::nullopt;
    } else if (!std::getline(std::cin, line)) {
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return talix::SecretString(std::move(line));
}

void wipe_strings(Value& value) {
    if (value.is_string()) {
        talix::secure_wipe(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& member : value) wipe_strings(member);
    }
}

std::optional<std::string> socket_file() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr) return std::nullopt;
    return std::string(runtime) + "/talix-os/control-v1.sock";
}

constexpr std::string_view NOT_OURS =
    "talix: the control socket at {} does not belong to TALIX OS of your user; nothing was sent. Check "
    "XDG_RUNTIME_DIR and start TALIX OS from your own desktop session.\n";

void say_not_ours(const std::string& path) {
    const std::string_view text = NOT_OURS;
    const auto mark = text.find("{}");
    std::cerr << text.substr(0, mark) << path << text.substr(mark + 2);
}

// A runtime folder that does not exist: no TALIX OS of this session made
// its socket there. Said as such, not as a socket of another user.
bool say_if_runtime_folder_missing(const std::string& path) {
    const std::string control = path.substr(0, path.rfind('/'));
    const std::string runtime = control.substr(0, control.rfind('/'));
    struct stat st {};
    if (::lstat(runtime.c_str(), &st) == 0 || errno != ENOENT) return false;
    std::cerr << "talix: could not reach TALIX OS at " << path << ": the folder " << runtime
              << " does not exist (XDG_RUNTIME_DIR). Start TALIX OS from your desktop session and try again.\n";
    return true;
}

// What the server itself insists on before it binds, checked from here
// before anything is sent: the runtime folder and the control folder are
// this user's and closed to others (by lstat, so a link is refused), and
// the socket is this user's. A missing socket is left to connect, which
// says so.
bool socket_path_is_ours(const std::string& path) {
    const uid_t me = ::geteuid();
    const std::string control = path.substr(0, path.rfind('/'));
    const std::string runtime = control.substr(0, control.rfind('/'));
    struct stat st {};
    if (::lstat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    if (::lstat(control.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 077) != 0) return false;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISSOCK(st.st_mode) && st.st_uid == me;
}

// The process at the other end of `fd` runs as this user.
bool peer_is_ours(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && size == sizeof credentials &&
           credentials.uid == ::geteuid();
}

// Sends `request` and returns the reply line (without its line feed), or
// prints why not and returns none.
std::optional<std::string> send_request(const std::string& path, std::string& request) {
    if (!socket_path_is_ours(path)) {
        talix::secure_wipe(request);
        if (!say_if_runtime_folder_missing(path)) say_not_ours(path);
        return std::nullopt;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        std::cerr << "talix: the control socket path is too long: " << path << "\n";
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        talix::secure_wipe(request);
        std::cerr << "talix: could not reach TALIX OS at " << path << ": " << talix::files::os_error_text(error)
                  << ". Start TALIX OS and try again.\n";
        return std::nullopt;
    }
    if (!peer_is_ours(fd)) {
        ::close(fd);
        talix::secure_wipe(request);
        say_not_ours(path);
        return std::nullopt;
    }
    std::string_view left = request;
    bool sent = true;
    while (!left.empty()) {
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sent = false;
            break;
        }
        left.remove_prefix(std::size_t(n));
    }
    talix::secure_wipe(request);
    std::string reply;
    char buffer[8192];
    while (sent) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buffer, std::size_t(n));
    }
    ::close(fd);
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    if (reply.empty()) {
        std::cerr << "talix: TALIX OS closed the connection without a reply. Check that it runs as your user and "
                     "try again.\n";
        return std::nullopt;
    }
    return reply;
}

// One value for a reader: an object one "key: value" a line, an array one
// "- item" a line, nested values indented below their key, text unquoted.
void print_readable(std::ostream& out, const talix::json::Ordered& value, int depth) {
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    const auto scalar = [](const talix::json::Ordered& v) {
        return v.is_string() ? v.get<std::string>() : v.dump();
    };
    const auto nested = [](const talix::json::Ordered& v) { return (v.is_object() || v.is_array()) && !v.empty(); };
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (nested(item)) {
                out << indent << key << ":\n";
                print_readable(out, item, depth + 1);
            } else {
                out << indent << key << ": " << scalar(item) << "\n";
            }
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (nested(item)) {
                out << indent << "-\n";
                print_readable(out, item, depth + 1);
            } else {
                out << indent << "- " << scalar(item) << "\n";
            }
        }
    } else {
        out << indent << scalar(value) << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words;
    std::vector<std::string> runtimes;
    Value request = Value::object();
    Value transfer = Value::object();
    bool remote = false;
    bool rows = false;
    bool compact = isatty(STDOUT_FILENO) == 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (arg == "--json") {
            compact = true;
            continue;
        }
        if (arg == "--remote") {
            remote = true;
            continue;
        }
        if (arg == "--rows") {
            rows = true;
            continue;
        }
        if (arg.starts_with("--")) {
            const auto option = value_options().find(arg);
            if (option == value_options().end()) return usage_error("unknown option " + std::string(arg));
            if (i + 1 >= argc) return usage_error("option " + std::string(arg) + " needs a value");
            const std::string value = argv[++i];
            const std::string key(option->second);
            if (key == "session") {
                auto parsed = talix::json::parse_strict(value);
                if (!parsed) return usage_error("--session must be a JSON object (" + parsed.error() + ")");
                request["session"] = std::move(*parsed);
            } else if (is_transfer_key(key)) {
                transfer[key] = value;
            } else {
                request[key] = value;
            }
            continue;
        }
        if (!words.empty() && words.front() == "connect") {
            runtimes.emplace_back(arg);
            continue;
        }
        words.emplace_back(arg);
    }
    if (words.empty()) {
        std::cerr << USAGE;
        return 2;
    }

    std::string action;
    if (words.front() == "connect") {
        if (words.size() != 1) return usage_error("unknown command");
        if (runtimes.empty()) return refuse(std::string(NAME_A_RUNTIME), compact);
        for (const auto& runtime : runtimes) {
            bool known = false;
            for (std::string_view name : CONNECT_RUNTIMES) known = known || runtime == name;
            if (!known)
                return refuse("talix cannot connect \"" + runtime +
                                  "\": the runtimes it connects are grok, codex, claude and cursor.",
                              compact);
        }
        action = "kelda.connect";
        request["runtimes"] = runtimes;
    } else {
        auto named = action_of(words);
        if (!named) {
            std::string joined;
            for (const auto& word : words) joined += (joined.empty() ? "" : " ") + word;
            return usage_error("unknown command \"" + joined + "\"");
        }
        action = *named;
    }
    if (auto missing = talix::cli::missing_words(action, request)) return refuse(*missing, compact);
    request["version"] = 1;
    request["action"] = action;
    if (remote) transfer["remote"] = true;

    auto path = socket_file();
    if (!path) {
        std::cerr << "talix: XDG_RUNTIME_DIR is unavailable; run talix from your desktop session.\n";
        return 1;
    }
    // Refused before a password is asked for, and again when sending.
    if (!socket_path_is_ours(*path)) {
        if (!say_if_runtime_folder_missing(*path)) say_not_ours(*path);
        return 1;
    }

    const bool needs_password = action == "accounts.transfer.prepare" || action == "accounts.transfer.execute" ||
                                action == "accounts.transfer.rollback" || action == "accounts.transfer.complete" ||
                                (action == "accounts.transfer.status" && remote);
    if (needs_password) {
        auto password = read_secret("Password: ");
        if (!password) return usage_error("no password was given");
        transfer["password"] = std::string(password->reveal());
    }
    if (action == "reflex.set-key") {
        auto key = read_secret("Pel API key: ");
        if (!key) return usage_error("no API key was given");
        request["api_key"] = std::string(key->reveal());
    }
    if (!transfer.empty()) request["transfer"] = std::move(transfer);

    auto text = talix::json::write_compact(request);
    wipe_strings(request);
    if (!text) {
        std::cerr << "talix: " << text.error() << "\n";
        return 2;
    }
    text->push_back('\n');
    auto reply = send_request(*path, *text);
    if (!reply) return 1;
    auto readable = talix::json::Ordered::parse(*reply, nullptr, false);
    // A refusal with a bare code reads as words: on a terminal the sentence,
    // with --json the sentence as the error and the code beside it.
    if (readable.is_object() && readable.size() == 1 && readable.contains("error") && readable["error"].is_string()) {
        const std::string error = readable["error"].get<std::string>();
        // On a terminal every refusal is one sentence, as the client's own
        // refusals are, never "error: <code>".
        if (!compact) {
            auto words = talix::cli::refusal_words(action, error);
            if (!words) words = talix::cli::error_words(error);
            std::cerr << "talix: " << words.value_or(error) << "\n";
            return 1;
        }
        if (auto words = talix::cli::error_words(error)) {
            if (!compact) {
                std::cerr << "talix: " << *words << "\n";
                return 1;
            }
            if (talix::cli::is_bare_code(error)) {
                talix::json::Ordered said = talix::json::Ordered::object();
                said["error"] = *words;
                said["code"] = error;
                std::cout << said.dump() << "\n";
                return 1;
            }
        }
    }
    const bool preview_summary = action == "accounts.transfer.preview" && !rows && readable.is_object() &&
                                 readable.contains("results") && readable["results"].is_object();
    if (compact || readable.is_discarded()) {
        std::cout << *reply << "\n";
    } else if (preview_summary) {
        std::cout << talix::cli::transfer_preview_summary(readable["results"]);
    } else if (auto said = readable.is_object() && readable.contains("results")
                               ? talix::cli::reply_words(action, readable["results"])
                               : std::nullopt) {
        std::cout << *said;
    } else {
        print_readable(std::cout, readable, 0);
    }
    auto parsed = talix::json::parse_strict(*reply);
    return parsed && parsed->is_object() && parsed->contains("results") ? 0 : 1;
}
