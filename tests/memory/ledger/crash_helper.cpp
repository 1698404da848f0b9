// Test helper: "open <path>" opens the memory store at <path> (running its
// migrations); "write <path> <record JSON>" opens it and writes the record;
// "lease-tier2 <path> <now>" leases a tier-2 batch and finishes it;
// "build-words <path> <step>" builds the word index in steps of <step>.
// Linked with the failpoint variant of the ledger, so TALIX_FAILPOINT can
// stop it inside or between steps. Exit 0 on success, 1 with the error on
// stderr.
#include <cstdio>
#include <string>

#include "dispatcher/record_codec.h"
#include "memory/cipher/field_cipher.h"
#include "memory/ledger/search_index.h"
#include "memory/ledger/store.h"

int main(int argc, char** argv) {
    using namespace talix;
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    auto store = memory::ledger::MemoryStore::open(argv[2]);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().c_str());
        return 1;
    }
    if (mode == "open" && argc == 3) return 0;
    if (mode == "build-words" && argc == 4) {
        const std::size_t step = std::stoul(argv[3]);
        for (;;) {
            auto built = memory::ledger::build_word_index(store->connection(), step);
            if (!built) {
                std::fprintf(stderr, "%s\n", built.error().c_str());
                return 1;
            }
            if (*built == 0) return 0;
        }
    }
    if (mode == "lease-tier2" && argc == 4) {
        auto batch = store->lease_tier2_batch(argv[3]);
        if (!batch || !*batch) {
            std::fprintf(stderr, "%s\n", batch ? "no batch" : batch.error().c_str());
            return 1;
        }
        auto finished = store->finish_tier2_batch(**batch, std::string("{}"), "local", "model", std::nullopt, false,
                                                  argv[3]);
        return finished ? 0 : 1;
    }
    if ((mode != "write" && mode != "write-sensitive") || argc != 4) return 2;
    auto record = dispatcher::read_text<memory::types::MemoryRecord>(argv[3]);
    if (!record) {
        std::fprintf(stderr, "%s\n", record.error().c_str());
        return 2;
    }
    Result<memory::types::MemoryWriteOutcome> written = fail("unwritten");
    if (mode == "write") {
        written = store->write(std::move(*record), std::nullopt);
    } else {
        SecretBuffer key(memory::cipher::FIELD_KEY_SIZE);
        for (std::size_t i = 0; i < key.size(); ++i) key.mutable_bytes()[i] = static_cast<std::uint8_t>(i);
        auto cipher = memory::cipher::Aes256GcmMemoryFieldCipher::from_key("key.memory.fields.test", std::move(key));
        if (!cipher) return 2;
        written = store->write_sensitive(std::move(*record), std::nullopt, **cipher);
    }
    if (!written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
    }
    return 0;
}
