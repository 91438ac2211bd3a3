#pragma once

#include "platform/secrets/SecretStore.h"

#include <map>
#include <utility>

namespace korvu::platform {

// Items in memory. `failWith` makes every operation answer that status instead (a store that
// is not available); `calls` counts operations, so tests can tell that none ran.
class FakeSecretStore final : public SecretStore {
public:
    std::map<std::pair<std::string, std::string>, Bytes> items;
    std::optional<Status> failWith;
    int calls = 0;

    Status update(const SecretQuery& query, const Bytes& data) override;
    Status add(const SecretQuery& query, const Bytes& data) override;
    Status copy(const SecretQuery& query, std::optional<Bytes>& data) override;
    Status remove(const SecretQuery& query) override;
};

} // namespace korvu::platform
