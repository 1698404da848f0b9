// PrivateNetwork: moves the calling thread into a network namespace of its
// own, with only its loopback interface up, so a test can bind the program's
// fixed loopback ports (the sign-in callbacks on 1455 and 56121) beside other
// tests and beside a TALIX OS the user has open. Threads and processes the
// thread starts afterwards live in that network too; what was started before
// stays outside (file-system sockets such as a private D-Bus bus still
// reach both). Dropping it moves the thread back. Create and drop it on the
// same thread.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"

namespace talix::test {

class PrivateNetwork {
public:
    // Fails (changing nothing) where no namespace can be made, for example
    // without the right to make one.
    [[nodiscard]] static Result<std::unique_ptr<PrivateNetwork>> enter();

    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;
    ~PrivateNetwork();

    // A listening TCP socket on 127.0.0.1:`port` in the network the thread
    // came from (the caller closes it), made without leaving this one for
    // longer than the call; for tests that show the outside's ports do not
    // matter here. Fails with the system's text, EADDRINUSE among them.
    [[nodiscard]] Result<int> listen_outside(std::uint16_t port) const;

private:
    explicit PrivateNetwork(int outer) : m_outer(outer) {}
    int m_outer;  // the network the thread came from
};

}  // namespace talix::test
