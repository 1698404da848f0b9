#include "linux_updates/download.h"
#include "linux_updates/install.h"

namespace talix::linux_updates {

Result<json::Ordered> install_update_from_manifest(std::string_view url, const std::filesystem::path& application_cache,
                                                   const ReleaseChannel& channel, const UpdateTokens& tokens,
                                                   const PrivilegedRunner& runner) {
    auto manifest = TRY(fetch_update_manifest(url, update_channel(channel), tokens));
    std::string version = "latest";
    if (manifest.is_object())
        if (auto found = manifest.find("version"); found != manifest.end() && found->is_string()) version = *found;

    json::Ordered answer = json::Ordered::object();
    if (!is_newer_version(version, CURRENT_VERSION)) {
        answer["fileName"] = "";
        answer["path"] = "";
        answer["sha256"] = "";
        answer["status"] = "current at " + std::string(CURRENT_VERSION);
        answer["version"] = version;
        return answer;
    }

    // The download refuses a version that is no release version, and a
    // package without a matching size and SHA-256; the file lands only in the
    // private cache.
    auto fetched = TRY(download(application_cache, Kind::deb, version, channel));
    auto entry = TRY(cached(fetched.download_id));
    auto installed = TRY(install(fetched.download_id, runner));
    answer["fileName"] = fetched.file_name;
    answer["logPath"] = "";
    answer["mode"] = "system-package";
    answer["path"] = entry.path.string();
    answer["restartRequired"] = installed.restart_required;
    answer["sha256"] = fetched.sha256;
    answer["status"] = "package installed";
    answer["version"] = installed.version;
    return answer;
}

}  // namespace talix::linux_updates
