#include "memory/cipher/plaintext_boundary.h"

#include "memory/types/sensitive.h"

namespace talix::memory::cipher {

using types::MemoryFieldClassification;

Result<void> enforce_plaintext_boundary(const types::MemoryRecord& record) {
    switch (record.field_classification) {
        case MemoryFieldClassification::standard:
            return {};
        case MemoryFieldClassification::restricted:
            return fail("restricted memory must be reviewed and explicitly reclassified before use");
        case MemoryFieldClassification::sensitive:
            break;
    }
    return fail("sensitive memory requires the authenticated field cipher; plaintext persistence is disabled");
}

Result<MemoryFieldCipherRequest> prepare_field_cipher_request(const types::MemoryRecord& record) {
    if (record.field_classification != MemoryFieldClassification::sensitive) {
        return fail("field cipher requests are only valid for sensitive memory");
    }
    auto plaintext = TRY(types::sensitive_plaintext(types::sensitive_fields_of(record)));
    return MemoryFieldCipherRequest{
        .context = MemoryCipherContext::for_sealed_fields(record.memory_id, record.event_id, record.revision),
        .plaintext = SecretString(std::move(plaintext)),
    };
}

types::MemoryRecord redact_sensitive_record(types::MemoryRecord record, const MemorySealedFields& sealed) {
    record.title = std::string(PROTECTED_MEMORY_TITLE);
    record.markdown.clear();
    record.data = json::Value{{"algorithm", sealed.algorithm},
                              {"ciphertextHash", sealed.ciphertext_hash},
                              {"keyId", sealed.key_id},
                              {"sealed", true}};
    record.tags.clear();
    record.links.clear();
    record.project_id.reset();
    record.thread_id.reset();
    record.correction_of.reset();
    return record;
}

}  // namespace talix::memory::cipher
