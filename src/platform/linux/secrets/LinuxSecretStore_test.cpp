/*
 * Runs the secret store against a real keyring, or against a session with none, depending on which
 * environment variable is set. The first test takes one item through adding, reading, replacing
 * and removing, each step relying on the state the step before left; the second expects the same
 * status from every operation.
 */
#include "platform/linux/secrets/LinuxSecretStore.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace korvu::platform {
namespace {

// Runs only inside the private session bus and keyring that run-with-keyring.sh starts, so that
// a developer's own keyring is never written to (or prompts) during tests.
TEST(LinuxSecretStore, RoundTripsThroughThePrivateKeyring) {
    if (std::getenv("KORVU_PRIVATE_KEYRING") == nullptr)
        GTEST_SKIP() << "no private secret service (run through run-with-keyring.sh)";
    LinuxSecretStore store;
    // The process id keeps the account apart from items left by earlier runs, so the probe below
    // can insist on itemNotFound.
    const SecretQuery query{"example.korvu.session", "roundtrip-" + std::to_string(::getpid())};
    std::optional<SecretStore::Bytes> data;
    const SecretStore::Status probe = store.copy(query, data);
    if (probe == SecretStore::notAvailable)
        GTEST_SKIP() << "the secret service does not answer";
    ASSERT_EQ(probe, SecretStore::itemNotFound);

    const SecretStore::Bytes first{'{', '"', 'a', '"', ':', '1', '}'};
    const SecretStore::Bytes second{'{', '}'};
    // update looks the item up first and returns that status, so a missing item is reported and
    // not created.
    EXPECT_EQ(store.update(query, first), SecretStore::itemNotFound);
    ASSERT_EQ(store.add(query, first), SecretStore::success);
    ASSERT_EQ(store.copy(query, data), SecretStore::success);
    EXPECT_EQ(data, first);

    ASSERT_EQ(store.update(query, second), SecretStore::success);
    ASSERT_EQ(store.copy(query, data), SecretStore::success);
    EXPECT_EQ(data, second);
    // Another account is another item.
    EXPECT_EQ(store.copy({query.service, query.account + "-other"}, data),
              SecretStore::itemNotFound);

    EXPECT_EQ(store.remove(query), SecretStore::success);
    EXPECT_EQ(store.copy(query, data), SecretStore::itemNotFound);
    // copy resets its output before the lookup, so the bytes read earlier don't survive a miss.
    EXPECT_FALSE(data);
    EXPECT_EQ(store.remove(query), SecretStore::itemNotFound);
}

TEST(LinuxSecretStore, FailsWhenNoSecretServiceAnswers) {
    if (std::getenv("KORVU_NO_SESSION_BUS") == nullptr)
        GTEST_SKIP() << "only without a session bus (run through run-with-keyring.sh)";
    LinuxSecretStore store;
    std::optional<SecretStore::Bytes> data;
    const SecretQuery query{"example.korvu.session", "absent"};
    EXPECT_EQ(store.add(query, {'x'}), SecretStore::notAvailable);
    EXPECT_EQ(store.copy(query, data), SecretStore::notAvailable);
    // The status here comes from update's lookup; it returns before reaching add.
    EXPECT_EQ(store.update(query, {'x'}), SecretStore::notAvailable);
    EXPECT_EQ(store.remove(query), SecretStore::notAvailable);
}

} // namespace
} // namespace korvu::platform
