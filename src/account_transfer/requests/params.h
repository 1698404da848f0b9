// What the owner gives for one transfer action, as the control-request parser
// builds it after checking each input. The password is moved in and wiped
// when the parameters are dropped.
#pragma once

#include <optional>
#include <string>

#include "account_transfer/consent/consent.h"

namespace talix::account_transfer::requests {

// "accounts.transfer.prepare": the source's sign-in and the destination's
// e-mail, with the source's password.
struct PrepareParams {
    std::string source;  // "account.<id>"
    std::string source_login;
    std::string destination_login;
    consent::Password password;
    std::optional<std::string> source_name;
};

// "accounts.transfer.execute", "accounts.transfer.rollback" and
// "accounts.transfer.complete": the destination's sign-in.
struct ExecuteParams {
    std::string transfer_id;
    std::string login;
    consent::Password password;
};

struct StatusCredentials {
    std::string login;
    consent::Password password;
};

// "accounts.transfer.status": the transfer (else the latest one) and, for the
// service's view, the destination's sign-in.
struct StatusParams {
    std::optional<std::string> transfer_id;
    std::optional<StatusCredentials> credentials;
};

}  // namespace talix::account_transfer::requests
