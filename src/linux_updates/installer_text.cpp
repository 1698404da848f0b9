#include "linux_updates/install.h"

namespace talix::linux_updates {

// Embedded, fixed privileged installer. No caller-provided executable or
// script: the caller passes only the verified file's path, its size, its
// SHA-256 and the release version. It prints nothing, so no local path or
// diagnostic crosses into what the interface shows.
std::string_view installer_program() {
    static constexpr const char TEXT[] = R"talixinstaller(
import hashlib, os, shutil, stat, subprocess, sys, tempfile

def main(argv):
    if os.geteuid() != 0 or len(argv) != 4:
        return 1
    source, size_text, digest, version = argv
    if not size_text.isdigit() or not size_text.isascii():
        return 1
    size = int(size_text)
    if size < 1 or size > 536870912:
        return 1
    fd = os.open(source, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    folder = None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return 1
        folder = tempfile.mkdtemp(prefix="talix-verified-install-", dir="/var/tmp")
        copy = os.path.join(folder, "talix-os.deb")
        out = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        count = 0
        hasher = hashlib.sha256()
        try:
            while True:
                piece = os.read(fd, 65536)
                if not piece:
                    break
                count += len(piece)
                if count > size:
                    return 1
                hasher.update(piece)
                view = memoryview(piece)
                while view:
                    view = view[os.write(out, view):]
            if count != size or hasher.hexdigest() != digest:
                return 1
            os.fsync(out)
        finally:
            os.close(out)
        fields = subprocess.run(["/usr/bin/dpkg-deb", "--field", copy, "Package", "Version", "Architecture"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if fields.returncode != 0:
            return 1
        lines = [line[:-1] if line.endswith("\r") else line for line in fields.stdout.decode("utf-8", "replace").split("\n")]
        for wanted in ("Package: talix-os", "Version: " + version, "Architecture: amd64"):
            if wanted not in lines:
                return 1
        # A package manager already at work (a background updater, another
        # install) holds dpkg's lock: wait for it a while, as apt does,
        # instead of failing at once.
        installed = subprocess.run(["/usr/bin/apt-get", "install", "--yes", "-o", "DPkg::Lock::Timeout=120", copy],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return 0 if installed.returncode == 0 else 1
    finally:
        os.close(fd)
        if folder:
            shutil.rmtree(folder, ignore_errors=True)

try:
    code = main(sys.argv[1:])
except BaseException:
    code = 1
sys.exit(code)
)talixinstaller";
    return {TEXT, sizeof(TEXT) - 1};
}

}  // namespace talix::linux_updates
