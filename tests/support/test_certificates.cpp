#include "support/test_certificates.h"

#include "support/child_process.h"

namespace talix::test {

Result<TestCertificates> make_test_certificates(const TempDir& dir, const std::string& subject_alt_names) {
    TestCertificates out{dir.path() / "ca.pem", dir.path() / "server.pem", dir.path() / "server.key"};
    std::string ca_key = dir.file("ca.key");
    std::string csr = dir.file("server.csr");
    // P-256 keys: generated in milliseconds, accepted by every TLS stack here.
    TRY(run_checked({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", ca_key, "-out", out.ca_file.string(), "-days", "2", "-subj",
                     "/O=TALIX OS tests/CN=TALIX OS throwaway test CA", "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
    TRY(run_checked({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", out.key_file.string(), "-out", csr, "-subj", "/O=TALIX OS tests/CN=localhost"}));
    auto extensions = TRY(dir.write_file("server.ext",
                                         "basicConstraints=critical,CA:FALSE\n"
                                         "keyUsage=critical,digitalSignature\n"
                                         "extendedKeyUsage=serverAuth\n"
                                         "subjectAltName=" + subject_alt_names + "\n"));
    TRY(run_checked({"openssl", "x509", "-req", "-in", csr, "-CA", out.ca_file.string(), "-CAkey", ca_key,
                     "-CAcreateserial", "-out", out.cert_file.string(), "-days", "2", "-sha256", "-extfile",
                     extensions.string()}));
    return out;
}

}  // namespace talix::test
