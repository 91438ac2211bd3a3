#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvu::platform {

// Which secret: a generic password item named by its service and account.
struct SecretQuery {
    std::string service;
    std::string account;
    bool operator==(const SecretQuery&) const = default;
};

// The user's secret store (the login keyring). Every operation answers with a status: 0 for
// success, `itemNotFound` when no item matches, another negative code for any other failure.
// Items are matched on both query fields exactly. Called on the main thread; calls may block
// briefly on the store's service.
class SecretStore {
public:
    using Status = std::int32_t;
    using Bytes = std::vector<std::uint8_t>;

    static constexpr Status success = 0;
    static constexpr Status itemNotFound = -25300;
    // No secret service answers (no session bus, no keyring daemon, a locked or refused store).
    static constexpr Status notAvailable = -25291;

    virtual ~SecretStore() = default;

    // Replaces the data of the item that matches; `itemNotFound` when there is none.
    virtual Status update(const SecretQuery& query, const Bytes& data) = 0;
    // Adds an item; an item that matches already is replaced, so there is one at most.
    virtual Status add(const SecretQuery& query, const Bytes& data) = 0;
    // The data of the one item that matches.
    virtual Status copy(const SecretQuery& query, std::optional<Bytes>& data) = 0;
    // Deletes every item that matches; `itemNotFound` when there was none.
    virtual Status remove(const SecretQuery& query) = 0;
};

} // namespace korvu::platform
