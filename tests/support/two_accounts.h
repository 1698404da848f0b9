// The two people of the multi-account tests: two Corvantis accounts of the
// account-service stand-in that share one computer, each with a local user
// profile of their own and an API key of their own. Tests that put two
// accounts on one computer take both from here, so they agree on who is who.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/account_service_standin.h"

namespace talix::test {

struct Person {
    std::string_view handle;
    std::string_view password;
    std::int64_t account_id;
    std::string_view api_key;
};

// The stand-in's own first account, signed in on the profile "default".
inline constexpr Person FIRST_PERSON{"ada@example.com", "correct horse battery", 7, "sk-two-people-ada-7c1f"};
// The second account, signed in on the profile the first one added.
inline constexpr Person SECOND_PERSON{"bob@example.com", "bob's own passphrase", 8, "sk-two-people-bob-93ae"};

// Makes the stand-in (started with FIRST_PERSON, its default account) know
// the second person too.
inline void add_second_person(AccountServiceStandin& service) {
    service.add_account(std::string(SECOND_PERSON.handle), std::string(SECOND_PERSON.password),
                        SECOND_PERSON.account_id);
}

}  // namespace talix::test
