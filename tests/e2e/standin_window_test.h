// The base of the window tests whose program reaches loopback HTTPS
// stand-ins through its ordinary settings: the account service
// (TALIX_ACCOUNT_SERVICE_URL and TALIX_ACCOUNT_SERVICE_CA_FILE) and one
// server answering through the test's handler, by default as the OpenAI API
// (TALIX_OPENAI_API_URL and TALIX_OPENAI_API_CA_FILE). The session has a
// keyring and a workspace root. Also the sign-in and provider steps these
// tests take on the page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/window_test.h"
#include "support/account_service_standin.h"
#include "support/http_server.h"
#include "support/scoped_env.h"

namespace talix::e2e {

using StandinSettings = std::vector<std::pair<std::string, std::string>>;

struct Standins {
    // Starts the account service stand-in, with the account `handle` /
    // `password` when `handle` is set, else with the stand-in's own.
    bool account_service = false;
    std::string handle{};
    std::string password{};
    // The program opens its local user profile (no TALIX_OS_WORKSPACE_ROOT),
    // so the users on this PC work as they do for a person.
    bool local_profiles = false;
    // How long the sessions it issues last; the stand-in's own when 0.
    std::int64_t access_lifetime = 0;
    // The HTTPS server's answers, on its connection threads; unset, no
    // server starts.
    talix::test::HttpHandler serve{};
    // The settings that name the server to the program; the OpenAI API's
    // when unset.
    std::function<StandinSettings(const talix::test::HttpServer&)> server_settings{};
};

class StandinWindowTest : public WindowTest {
protected:
    // Starts the private session; the stand-ins start as it prepares the
    // program's environment. The program is not started yet.
    Result<void> start_with_standins(Standins standins);
    // The same, then the window; a failure fails the test (for SetUp, under
    // ASSERT_NO_FATAL_FAILURE when more follows).
    void open_with_standins(Standins standins);
    // Closes the program, then stops the stand-ins.
    void TearDown() override;

    // The value of the first input matching `css`.
    Result<std::string> value_of(std::string_view css);
    // Fills in the open sign-in form (the handle only when the form shows
    // none, as it does after "Sign in again"), submits it and waits until
    // the window shows the account.
    Result<void> submit_sign_in(std::string_view handle, std::string_view password);
    // The same from the Accounts area.
    Result<void> sign_in_through_the_form(std::string_view handle, std::string_view password);
    // Signs out from the Accounts area and waits for the sign-in form.
    Result<void> sign_out_from_accounts();
    // Fills in the open provider form with `name` and `api_key` and saves it.
    Result<void> save_provider_form(std::string_view name, std::string_view api_key);
    // Saves an OpenAI API key and proves it live, through the commands the
    // provider step's Save calls.
    Result<void> set_up_openai_key(std::string_view api_key);
    // The test account signed in, the program restarted signed in (as the
    // sign-in command leaves it), the window at 1280×800 and an OpenAI API
    // key set up and proven.
    Result<void> open_signed_in_with_openai_key(talix::test::ScopedEnv& env, const std::string& binary,
                                                std::string_view api_key);
    // Removes the local user `profile` from the open Accounts area: opens
    // its row's removal form, types REMOVE and confirms. A click the page
    // cannot take yet (a panel still covering the list) changes nothing, so
    // it is tried until the form opens.
    Result<void> remove_local_user(const std::string& profile);
    // The selector of the Remove button in `profile`'s row of the users.
    static std::string remove_button_of(const std::string& profile);

    std::unique_ptr<talix::test::AccountServiceStandin> m_accounts;
    std::unique_ptr<talix::test::HttpServer> m_server;
};

}  // namespace talix::e2e
