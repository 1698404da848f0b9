// Throwaway TLS material made with the openssl command at test time: a
// private certificate authority and a server certificate it signed for
// 127.0.0.1 and localhost. Clients trust the authority through an explicit
// CA setting (CURLOPT_CAINFO), so peer verification stays on. Any thread.
#pragma once

#include "base/result.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <string>

namespace talix::test {

struct TestCertificates {
    std::filesystem::path ca_file;    // PEM certificate of the authority
    std::filesystem::path cert_file;  // PEM server certificate
    std::filesystem::path key_file;   // PEM server private key
};

// Writes the files into `dir` (ca.pem, server.pem, server.key, plus the
// authority's key, which never leaves the folder). `subject_alt_names` in
// openssl's form names what the server certificate is for.
[[nodiscard]] Result<TestCertificates> make_test_certificates(
    const TempDir& dir, const std::string& subject_alt_names = "IP:127.0.0.1,DNS:localhost");

}  // namespace talix::test
