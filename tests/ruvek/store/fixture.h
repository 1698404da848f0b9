// Shared fixture of the store tests: a fresh workspace database file with
// the continuity key registry, a private keyring for the whole program, and
// the field cipher over it; the migrated variant also brings the
// assistant's tables to their latest version.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ondova/crypto/fixture.h"
#include "ondova/crypto/os_key_store.h"
#include "ruvek/cipher/field_cipher.h"
#include "ruvek/migrations/run.h"

namespace talix::ruvek::store::testing_support {

class RuvekStoreTest : public ondova::crypto::testing_support::ContinuityCryptoTest {
protected:
    ondova::crypto::OsContinuityKeyStore m_keys;
    std::unique_ptr<cipher::TalixRuvekFieldCipher> m_cipher;

    void SetUp() override {
        ContinuityCryptoTest::SetUp();
        m_cipher = std::make_unique<cipher::TalixRuvekFieldCipher>(db_path(), m_keys);
    }
};

class MigratedRuvekStoreTest : public RuvekStoreTest {
protected:
    void SetUp() override {
        RuvekStoreTest::SetUp();
        auto migrated = migrations::apply_with_account_crypto_failpoint(db(), true, m_keys);
        ASSERT_TRUE(migrated) << migrated.error();
    }
};

}  // namespace talix::ruvek::store::testing_support
