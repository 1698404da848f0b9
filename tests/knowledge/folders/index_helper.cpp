// knowledge_index_helper <index file> <folder id> <files>: runs a pass over
// the folder and, once <files> files are indexed, says so on standard output
// and waits to be killed, as a program killed mid-pass would be.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "knowledge/folders/indexer.h"
#include "knowledge/folders/store.h"

int main(int argc, char** argv) {
    using namespace talix::knowledge::folders;
    if (argc != 4) return 2;
    auto store = FolderStore::open(argv[1]);
    if (!store) return 3;
    const auto files = std::strtoull(argv[3], nullptr, 10);
    IndexControl control{.progress = [&](const IndexProgress& at) {
        if (at.done != files) return;
        std::printf("indexed %llu\n", static_cast<unsigned long long>(at.done));
        std::fflush(stdout);
        for (;;) ::pause();
    }};
    auto outcome = index_folder(*store, argv[2], control);
    return outcome ? 0 : 4;
}
