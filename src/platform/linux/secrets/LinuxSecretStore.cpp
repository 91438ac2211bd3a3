#include "platform/linux/secrets/LinuxSecretStore.h"

#include "core/Logger.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <memory>

namespace korvu::platform {

namespace {

const Logger& logger() {
    static const Logger log("secrets");
    return log;
}

struct TableFree {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueFree {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using Table = std::unique_ptr<GHashTable, TableFree>;
using Value = std::unique_ptr<SecretValue, ValueFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The schema lives as long as the store; libsecret keeps only the pointer during each call.
struct Schema {
    std::string name;
    SecretSchema schema{};

    explicit Schema(std::string schemaName) : name(std::move(schemaName)) {
        schema.name = name.c_str();
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[2] = {nullptr, SecretSchemaAttributeType(0)};
    }
};

Table attributes(const SecretQuery& query) {
    Table table(g_hash_table_new(g_str_hash, g_str_equal));
    // The table does not own its strings; the query outlives every use of it.
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(query.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"),
                        const_cast<char*>(query.account.c_str()));
    return table;
}

SecretStore::Status failure(const char* what, GError* raw) {
    ErrorPtr error(raw);
    // The service's message names the failure (no bus, locked, dismissed), never the secret.
    const std::string message = error && error->message ? error->message : "unknown error";
    // No session bus or no secret service (a headless machine): one notice, not an error at
    // every use; the session then lasts for the run.
    if (error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)) {
        logger().log(LogLevel::notice,
                     "no secret store is reachable (" + message +
                         "); a sign-in lasts for this run only",
                     "unreachable");
        return SecretStore::notAvailable;
    }
    logger().error(std::string("secret store ") + what + " failed: " + message);
    return SecretStore::notAvailable;
}

} // namespace

LinuxSecretStore::LinuxSecretStore(std::string schemaName) : schemaName_(std::move(schemaName)) {}

SecretStore::Status LinuxSecretStore::add(const SecretQuery& query, const Bytes& data) {
    Schema schema(schemaName_);
    Table table = attributes(query);
    Value value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                 static_cast<gssize>(data.size()), "application/json"));
    GError* error = nullptr;
    // Storing replaces an item with the same attributes, so there is never a second one.
    const gboolean stored =
        secret_password_storev_binary_sync(&schema.schema, table.get(), SECRET_COLLECTION_DEFAULT,
                                           itemLabel, value.get(), nullptr, &error);
    if (!stored || error)
        return failure("store", error);
    return success;
}

SecretStore::Status LinuxSecretStore::update(const SecretQuery& query, const Bytes& data) {
    std::optional<Bytes> existing;
    const Status found = copy(query, existing);
    if (found != success)
        return found;
    return add(query, data);
}

SecretStore::Status LinuxSecretStore::copy(const SecretQuery& query, std::optional<Bytes>& data) {
    data.reset();
    Schema schema(schemaName_);
    Table table = attributes(query);
    GError* error = nullptr;
    Value value(secret_password_lookupv_binary_sync(&schema.schema, table.get(), nullptr, &error));
    if (error)
        return failure("lookup", error);
    if (!value)
        return itemNotFound;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    data.emplace(reinterpret_cast<const std::uint8_t*>(bytes),
                 reinterpret_cast<const std::uint8_t*>(bytes) + length);
    return success;
}

SecretStore::Status LinuxSecretStore::remove(const SecretQuery& query) {
    Schema schema(schemaName_);
    Table table = attributes(query);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clearv_sync(&schema.schema, table.get(), nullptr, &error);
    if (error)
        return failure("clear", error);
    return removed ? success : itemNotFound;
}

} // namespace korvu::platform
