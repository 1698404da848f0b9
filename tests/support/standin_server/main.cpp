// The account-service stand-in as a program of its own, for trying the
// sign-in by hand without the maker's service: serves HTTPS on a loopback
// port with a certificate authority made at start, prints "base_url=<url>"
// and "ca_file=<path>" on standard output, and runs until SIGINT or SIGTERM.
//
//   account_service_standin_server [EMAIL PASSWORD [ACCOUNT_ID]]
#include <csignal>
#include <cstdio>
#include <string>

#include "support/account_service_standin.h"

int main(int argc, char** argv) {
    std::string email = "ada@example.com";
    std::string password = "correct horse battery";
    long long account_id = 7;
    if (argc >= 3) {
        email = argv[1];
        password = argv[2];
    }
    if (argc >= 4) account_id = std::stoll(argv[3]);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the server's threads start, so they inherit the mask
    // and only sigwait below receives the signal.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto started = talix::test::AccountServiceStandin::start(email, password, account_id);
    if (!started) {
        std::fprintf(stderr, "account service stand-in: %s\n", started.error().c_str());
        return 1;
    }
    std::printf("base_url=%s\nca_file=%s\n", (*started)->base_url().c_str(), (*started)->ca_file().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop, &received);
    return 0;
}
