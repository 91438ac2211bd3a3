/*
 * Keeps the secrets in a map keyed by service and account, so a pair has one item at most. Each
 * operation counts itself first and then returns failWith if that is set, before it looks at the
 * map; a forced failure is therefore counted but changes no item.
 */
#include "platform/secrets/FakeSecretStore.h"

namespace korvu::platform {

namespace {
std::pair<std::string, std::string> key(const SecretQuery& query) {
    return {query.service, query.account};
}
} // namespace

SecretStore::Status FakeSecretStore::update(const SecretQuery& query, const Bytes& data) {
    ++calls;
    if (failWith)
        return *failWith;
    auto found = items.find(key(query));
    if (found == items.end())
        return itemNotFound;
    found->second = data;
    return success;
}

SecretStore::Status FakeSecretStore::add(const SecretQuery& query, const Bytes& data) {
    ++calls;
    if (failWith)
        return *failWith;
    // Assigning through operator[] inserts or overwrites, so adding the same pair twice succeeds
    // and keeps the later data.
    items[key(query)] = data;
    return success;
}

SecretStore::Status FakeSecretStore::copy(const SecretQuery& query, std::optional<Bytes>& data) {
    ++calls;
    // Cleared ahead of both failure returns, so a caller that reuses the optional is not left with
    // an earlier secret.
    data.reset();
    if (failWith)
        return *failWith;
    auto found = items.find(key(query));
    if (found == items.end())
        return itemNotFound;
    data = found->second;
    return success;
}

SecretStore::Status FakeSecretStore::remove(const SecretQuery& query) {
    ++calls;
    if (failWith)
        return *failWith;
    return items.erase(key(query)) > 0 ? success : itemNotFound;
}

} // namespace korvu::platform
