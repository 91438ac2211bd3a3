#pragma once

#include "platform/secrets/SecretStore.h"

#include <string>

namespace korvu::platform {

// The Secret Service of the desktop session (GNOME Keyring, KWallet) through libsecret. Items
// live in the default collection under a schema of our own, with the attributes "service" and
// "account". When no service answers, every call fails with `notAvailable`: nothing is ever
// written anywhere else.
class LinuxSecretStore final : public SecretStore {
public:
    static constexpr const char* defaultSchema = "example.korvu.session";

    explicit LinuxSecretStore(std::string schemaName = defaultSchema);

    Status update(const SecretQuery& query, const Bytes& data) override;
    Status add(const SecretQuery& query, const Bytes& data) override;
    Status copy(const SecretQuery& query, std::optional<Bytes>& data) override;
    Status remove(const SecretQuery& query) override;

    // A label for the user's keyring manager.
    static constexpr const char* itemLabel = "Korvu session";

private:
    std::string schemaName_;
};

} // namespace korvu::platform
