#include "linux_updates/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talix::linux_updates {
namespace manifest_test {

constexpr std::string_view PREFIX = "https://www.corvantis.com/talix-os-downloads/linux/";
const std::string DIGEST(64, 'a');

std::string manifest(std::string version = "\"1.2.3\"", std::string platform = "\"linux-x86_64\"",
                     std::string url = "\"https://www.corvantis.com/talix-os-downloads/linux/TALIX-OS-1.2.3-amd64.deb\"",
                     std::string sha = "\"" + std::string(64, 'a') + "\"", std::string size = "1024") {
    return R"({"version":)" + version + R"(,"platform":)" + platform + R"(,"packages":{"deb":{"versionedUrl":)" + url +
           R"(,"sha256":)" + sha + R"(,"size":)" + size + "}}}";
}

TEST(LinuxManifest, StrictChecksGiveTheirSentences) {
    const char* invalid = "The published Linux package details are invalid.";
    // A manifest padded with white space to an exact length.
    auto padded = [](std::size_t length) {
        std::string body = manifest();
        body.append(length - body.size(), ' ');
        return body;
    };
    struct Case {
        const char* name;
        std::string body;
        std::string expected_version;
        const char* error;  // null: accepted
    };
    const std::string v65 = "1.2.3-" + std::string(59, 'a');
    const std::vector<Case> cases = {
        {"well formed", manifest(), "1.2.3", nullptr},
        {"262,144 bytes", padded(262144), "1.2.3", nullptr},
        {"262,145 bytes", padded(262145), "1.2.3", "The release details are too large."},
        {"not JSON", "<html>", "1.2.3", "The release details are invalid."},
        {"version of 65 bytes", manifest("\"" + v65 + "\""), v65, invalid},
        {"version of 64 bytes", manifest("\"" + v65.substr(1) + "\"", "\"linux-x86_64\"",
                                         "\"https://www.corvantis.com/talix-os-downloads/linux/TALIX-OS-amd64.deb\""),
         v65.substr(1), "The published Linux package details are invalid."},
        {"two numbers", manifest("\"1.2\""), "1.2", invalid},
        {"empty suffix", manifest("\"1.2.3-\""), "1.2.3-", invalid},
        {"leading letter", manifest("\"v1.2.3\""), "v1.2.3", invalid},
        {"version not text", manifest("123"), "123", invalid},
        {"other platform", manifest("\"1.2.3\"", "\"linux-aarch64\""), "1.2.3", invalid},
        {"platform with a trailing space", manifest("\"1.2.3\"", "\"linux-x86_64 \""), "1.2.3", invalid},
        // The changed release is reported before the package entry is looked at.
        {"changed release", manifest("\"1.2.4\"", "\"linux-x86_64\"", "\"https://elsewhere.test/x\""), "1.2.3",
         "The published release changed. Check again before downloading."},
        {"another host", manifest("\"1.2.3\"", "\"linux-x86_64\"",
                                  "\"https://downloads.test/talix-os-downloads/linux/TALIX-OS-1.2.3-amd64.deb\""),
         "1.2.3", invalid},
        {"host without www", manifest("\"1.2.3\"", "\"linux-x86_64\"",
                                      "\"https://corvantis.com/talix-os-downloads/linux/TALIX-OS-1.2.3-amd64.deb\""),
         "1.2.3", invalid},
        {"plain http", manifest("\"1.2.3\"", "\"linux-x86_64\"",
                                "\"http://www.corvantis.com/talix-os-downloads/linux/TALIX-OS-1.2.3-amd64.deb\""),
         "1.2.3", invalid},
        {"another path", manifest("\"1.2.3\"", "\"linux-x86_64\"",
                                  "\"https://www.corvantis.com/talix-os-downloads/linux/../TALIX-OS-1.2.3-amd64.deb\""),
         "1.2.3", invalid},
        {"unversioned form", manifest("\"1.2.3\"", "\"linux-x86_64\"",
                                      "\"https://www.corvantis.com/talix-os-downloads/linux/TALIX-OS-amd64.deb\""),
         "1.2.3", nullptr},
        {"digest of 63 digits", manifest("\"1.2.3\"", "\"linux-x86_64\"",
                                         "\"https://www.corvantis.com/talix-os-downloads/linux/TALIX-OS-1.2.3-amd64.deb\"",
                                         "\"" + std::string(63, 'a') + "\""),
         "1.2.3", invalid},
        {"digest with a non-hex digit", manifest("\"1.2.3\"", "\"linux-x86_64\"",
                                                 "\"https://www.corvantis.com/talix-os-downloads/linux/TALIX-OS-1.2.3-amd64.deb\"",
                                                 "\"" + std::string(63, 'a') + "g\""),
         "1.2.3", invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_linux_manifest(c.body, Kind::deb, c.expected_version, PREFIX);
        if (c.error == nullptr) {
            EXPECT_TRUE(checked.has_value()) << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

TEST(LinuxManifest, SizeMustBeAWholeNumberUpTo512MiB) {
    const std::string url = "\"https://www.corvantis.com/talix-os-downloads/linux/TALIX-OS-1.2.3-amd64.deb\"";
    struct Case {
        const char* size;
        bool accepted;
    };
    for (const Case& c : {Case{"0", false}, Case{"1", true}, Case{"536870912", true}, Case{"536870913", false},
                          Case{"1.5", false}, Case{"-1", false}, Case{"\"10\"", false}, Case{"1e3", false}}) {
        SCOPED_TRACE(c.size);
        auto checked = check_linux_manifest(manifest("\"1.2.3\"", "\"linux-x86_64\"", url, "\"" + DIGEST + "\"", c.size),
                                            Kind::deb, "1.2.3", PREFIX);
        EXPECT_EQ(checked.has_value(), c.accepted);
    }
}

TEST(LinuxManifest, VersionedUrlWinsAndTheDigestIsLowerCased) {
    const std::string body =
        R"({"version":"2.0.0+build.7","platform":"linux-x86_64","packages":{"appimage":{)"
        R"("url":"https://www.corvantis.com/talix-os-downloads/linux/TALIX-OS-x86_64.AppImage",)"
        R"("versionedUrl":"https://www.corvantis.com/talix-os-downloads/linux/TALIX-OS-2.0.0+build.7-x86_64.AppImage",)"
        R"("sha256":")" + std::string(64, 'F') + R"(","size":7}}})";
    auto checked = check_linux_manifest(body, Kind::appimage, "2.0.0+build.7", PREFIX);
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(checked->url, std::string(PREFIX) + "TALIX-OS-2.0.0+build.7-x86_64.AppImage");
    EXPECT_EQ(checked->file_name, "TALIX-OS-2.0.0+build.7-x86_64.AppImage");
    EXPECT_EQ(checked->sha256, std::string(64, 'f'));
    // The entry of the other kind is absent: a deb is not offered.
    EXPECT_EQ(check_linux_manifest(body, Kind::deb, "2.0.0+build.7", PREFIX).error(),
              "The published Linux package details are invalid.");
}

}  // namespace manifest_test
}  // namespace talix::linux_updates
