/*
 * Reads, fills, empties and locks the session's keyring through libsecret and secret-tool, and
 * plays a keyring service that swallows its calls. The libsecret item helpers take their
 * attributes from one builder, so what one stores another can list or clear. Trouble is reported
 * as gtest failures: an ASSERT here leaves only the helper, and the calling test goes on unless it
 * checks. The hung service works by a message filter on its own bus connection, installed before
 * it asks for the name.
 */
#include "KeyringTestSupport.h"

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorda::test {

namespace {

// Both destroy functions are g_free, so keys and values must be g_strdup copies, not literals. The
// caller owns the table and unrefs it. Without an account only the service is matched, so a search
// finds the items of every account.
GHashTable* serviceAttributes(const std::optional<std::string>& account = std::nullopt)
{
    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("service"), g_strdup("VordaClient"));
    if (account) {
        g_hash_table_insert(attributes, g_strdup("account"), g_strdup(account->c_str()));
    }
    return attributes;
}

// Consumes the error: the message is copied before g_error_free releases it, and the caller's
// pointer must not be used afterwards. After a gtest check it is evaluated only when that check
// has failed.
std::string takeError(GError* error)
{
    std::string text = error ? error->message : "no error";
    if (error) {
        g_error_free(error);
    }
    return text;
}

} // namespace

std::vector<KeyringItem> keyringItems()
{
    GHashTable* attributes = serviceAttributes();
    GError* error = nullptr;
    // The null schema leaves matching to the attributes alone. SECRET_SEARCH_ALL is needed to get
    // more than one match, and without an unlock flag locked items come back locked.
    GList* found = secret_service_search_sync(
        nullptr, nullptr, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(attributes);
    EXPECT_EQ(error, nullptr) << takeError(error);
    std::vector<KeyringItem> items;
    for (GList* node = found; node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        KeyringItem entry;
        entry.locked = secret_item_get_locked(item);
        entry.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        GHashTable* itemAttributes = secret_item_get_attributes(item);
        // The looked-up string belongs to the table, so it is copied before the unref. A missing
        // account stays nullopt, unlike one stored as an empty string.
        if (const auto* account =
                static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account"))) {
            entry.account = account;
        }
        g_hash_table_unref(itemAttributes);
        // A locked item has no secret loaded, so its entry keeps an empty string. The explicit
        // length preserves zero bytes inside a secret.
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            entry.secret.assign(bytes, length);
            secret_value_unref(value);
        }
        items.push_back(std::move(entry));
    }
    g_list_free_full(found, g_object_unref);
    return items;
}

std::vector<std::string> keyringAccounts()
{
    std::vector<std::string> accounts;
    for (const auto& item : keyringItems()) {
        accounts.push_back(item.account.value_or("<none>"));
    }
    std::sort(accounts.begin(), accounts.end());
    return accounts;
}

void clearKeyring()
{
    GHashTable* attributes = serviceAttributes();
    GError* error = nullptr;
    // The call also returns false when nothing matched, so success is judged by the error alone.
    // The listing afterwards catches locked items that were left in place.
    secret_service_clear_sync(nullptr, nullptr, attributes, nullptr, &error);
    g_hash_table_unref(attributes);
    ASSERT_EQ(error, nullptr) << takeError(error);
    ASSERT_TRUE(keyringItems().empty());
}

void storeRawSecret(const std::optional<std::string>& account, const std::string& bytes)
{
    GHashTable* attributes = serviceAttributes(account);
    SecretValue* value =
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "text/plain");
    GError* error = nullptr;
    secret_service_store_sync(nullptr, nullptr, attributes, SECRET_COLLECTION_DEFAULT,
                              "raw test item", value, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    ASSERT_EQ(error, nullptr) << takeError(error);
}

void lockDefaultCollection()
{
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr) << takeError(error);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr) << takeError(error);
    // The list takes no reference of its own, so g_list_free drops only the node and the
    // collection stays valid for the lock check below.
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_object_unref(service);
    g_list_free(objects);
    ASSERT_EQ(error, nullptr) << takeError(error);
    ASSERT_TRUE(secret_collection_get_locked(collection));
    g_object_unref(collection);
}

ToolResult runTool(const std::vector<std::string>& argv, const std::string& input)
{
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child runs these actions in order: the pipe ends become descriptors 0, 1 and 2, then the
    // originals are closed. A leftover write end of its own stdin would keep it from seeing end of
    // input.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the write ends must go, or read would not report end of file once the
    // child is done.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ToolResult result;
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return result;
    }
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        ADD_FAILURE() << "cannot write to " << argv[0];
    }
    close(in[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    // Both streams are drained together, so the child cannot stall on one full pipe while the
    // other is being read. A finished stream gets fd -1, which poll ignores.
    while (open > 0 && poll(fds, 2, -1) >= 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents) {
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit code of 3 gives 3; a program ended by a signal gives -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void secretToolStore(const std::optional<std::string>& account, const std::string& secret)
{
    std::vector<std::string> argv = {"secret-tool", "store", "--label=stored by secret-tool",
                                     "service", "VordaClient"};
    if (account) {
        argv.insert(argv.end(), {"account", *account});
    }
    const ToolResult result = runTool(argv, secret);
    ASSERT_EQ(result.status, 0) << result.err;
}

namespace {

// Sees messages in both directions. Returning null drops a message, and the filter, which owns
// what it is given, must then release it. Replies have to pass, or RequestName in the constructor
// would not get its answer.
GDBusMessage* dropMethodCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer)
{
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

} // namespace

HangingSecretService::HangingSecretService()
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        ADD_FAILURE() << takeError(error);
        return;
    }
    // On the shared bus connection the filter would also drop calls meant for its other users in
    // this process, and closing it would cut them off.
    auto* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection) {
        ADD_FAILURE() << takeError(error);
        return;
    }
    m_connection = connection;
    // Added before the name is requested, so that no call sent to the name can slip in first and
    // get an error reply from GDBus.
    m_filter = g_dbus_connection_add_filter(connection, dropMethodCalls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << takeError(error);
        return;
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    // 1 means primary owner. If another connection already holds the name, the no-queue flag makes
    // the bus answer 3 and m_owned becomes false.
    m_owned = code == 1u;
    EXPECT_TRUE(m_owned) << "could not become the primary owner of org.freedesktop.secrets";
}

HangingSecretService::~HangingSecretService()
{
    // Null when connecting failed. Closing the connection also gives up the name, as the bus
    // releases the names of a connection that goes.
    if (auto* connection = static_cast<GDBusConnection*>(m_connection)) {
        g_dbus_connection_remove_filter(connection, m_filter);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
    }
}

} // namespace vorda::test
