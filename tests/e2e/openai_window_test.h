// The base of the window tests whose program talks to a loopback HTTPS
// stand-in of the OpenAI API, for account 7 signed in the way sign-in
// leaves it: the stand-in starts before the program, answers through the
// test's `serve` on its connection threads, and stops after the program.
#pragma once

#include <memory>

#include "e2e/openai_standin.h"
#include "e2e/signed_in_account.h"
#include "support/http_server.h"

namespace talix::e2e {

class OpenAiWindowTest : public SignedInWindowTest {
protected:
    void prepare(HarnessOptions& options) override {
        options.prepare = [this] {
            return openai_standin::start_as_openai(m_server,
                                                   [this](talix::test::HttpExchange& exchange) { serve(exchange); });
        };
    }

    void TearDown() override {
        SignedInWindowTest::TearDown();
        if (m_server) m_server->stop();
    }

    // One request to the stand-in, on its connection thread.
    virtual void serve(talix::test::HttpExchange& exchange) = 0;

    std::unique_ptr<talix::test::HttpServer> m_server;
};

}  // namespace talix::e2e
