#include "platform/linux/secrets/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/identity.hpp"
#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/glib/main_context.hpp"
#include "support/text.hpp"

namespace vorel::linux_backend {
namespace {

using platform::CredentialError;
using platform::CredentialFailure;

constexpr const char* no_entry = "No matching entry found in secure storage";
constexpr const char* failure_prefix = "Platform secure storage failure: ";
constexpr const char* access_prefix = "Couldn't access platform secure storage: ";
constexpr const char* not_utf8 = "Data is not UTF-8 encoded";

constexpr const char* service_attribute = "service";
constexpr const char* user_attribute = "username";

// Items written by secret-tool carry no schema name, so lookups must not ask
// for one; the items this store creates do carry ours.
constexpr SecretSchema lookup_schema = {
    "app.vorel.ScreenshotUploader.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{service_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {user_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};
constexpr SecretSchema item_schema = {
    "app.vorel.ScreenshotUploader.Credential",
    SECRET_SCHEMA_NONE,
    {{service_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {user_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

// libsecret holds secret values in its own secure memory, wiped when freed;
// the one std::string handed back by read() is the only copy outside it.
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

using Items = std::vector<GObjectPtr<SecretItem>>;

// libsecret's proxies deliver their D-Bus signals to the main context that was
// the thread's default when they were made. Each call gets a private one, so
// nothing belonging to a call made on a worker thread is dispatched by the UI
// thread's loop while the worker still uses it.
CredentialError other(std::string description) {
    return {CredentialFailure::Other, std::move(description)};
}

// Failures that mean the store could not be reached or opened to us, as
// opposed to a call the reachable store turned down.
bool means_unreachable(const GError& error) {
    if (error.domain == SECRET_ERROR) return error.code == SECRET_ERROR_IS_LOCKED;
    if (error.domain == G_DBUS_ERROR) {
        switch (error.code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                return true;
            default:
                return false;
        }
    }
    if (error.domain == G_IO_ERROR) {
        switch (error.code) {
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_CONNECTION_CLOSED:
            case G_IO_ERROR_NOT_CONNECTED:
            case G_IO_ERROR_TIMED_OUT:
                return true;
            default:
                return false;
        }
    }
    return false;
}

enum class Stage { Connecting, Calling };

CredentialError describe_failure(GErrorPtr error, Stage stage) {
    // Remote errors arrive as "GDBus.Error:org.freedesktop...: text"; keep the text.
    g_dbus_error_strip_remote_error(error.get());
    const bool unreachable = stage == Stage::Connecting || means_unreachable(*error);
    const char* prefix = unreachable ? access_prefix : failure_prefix;
    return other(prefix + std::string(error->message));
}

std::variant<GObjectPtr<SecretService>, CredentialError> open_service() {
    GError* raw = nullptr;
    // A service object of our own rather than libsecret's shared one: the
    // shared one is bound to the main context of whichever thread made it first.
    GObjectPtr<SecretService> service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    if (!service) return describe_failure(GErrorPtr(raw), Stage::Connecting);
    return service;
}

AttributesPtr attributes_for(std::string_view service, std::string_view user) {
    AttributesPtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup(service_attribute),
                        g_strndup(service.data(), service.size()));
    g_hash_table_insert(attributes.get(), g_strdup(user_attribute), g_strndup(user.data(), user.size()));
    return attributes;
}

// Every item of the entry, locked or not, in any collection. Locked ones are
// offered for unlocking first (the desktop's prompt, if there is one).
enum class Unlock { Ask, Never };

std::variant<Items, CredentialError> find_items(SecretService* service, std::string_view service_name,
                                                std::string_view user, Unlock unlock = Unlock::Ask) {
    auto attributes = attributes_for(service_name, user);
    GError* raw = nullptr;
    // Secrets are fetched afterwards for the one item read, so a failed fetch
    // is reported and the secrets of an ambiguous entry are never copied here.
    GList* found = secret_service_search_sync(
        service, &lookup_schema, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (unlock == Unlock::Ask ? SECRET_SEARCH_UNLOCK : 0)),
        nullptr, &raw);
    if (raw != nullptr) {
        g_list_free_full(found, g_object_unref);
        return describe_failure(GErrorPtr(raw), Stage::Calling);
    }
    Items items;
    for (GList* node = found; node != nullptr; node = node->next) {
        items.emplace_back(static_cast<SecretItem*>(node->data));
    }
    g_list_free(found);
    return items;
}

// Names each item so that the user can find them in a keyring manager.
CredentialError ambiguous(const Items& items) {
    std::string list;
    for (const auto& item : items) {
        if (!list.empty()) list += ", ";
        GCharPtr label(secret_item_get_label(item.get()));
        list += "'";
        list += label ? label.get() : "";
        list += "' (";
        list += g_dbus_proxy_get_object_path(G_DBUS_PROXY(item.get()));
        list += ")";
    }
    return other("Entry is matched by " + std::to_string(items.size()) + " credentials: " + list);
}

std::variant<std::string, CredentialError> read_item(SecretItem* item) {
    GError* raw = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
        return describe_failure(GErrorPtr(raw), Stage::Calling);
    }
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) {
        // No error but no secret: the unlock prompt was dismissed or could not be shown.
        if (secret_item_get_locked(item)) return other(std::string(access_prefix) + "the entry is locked");
        return other(std::string(failure_prefix) + "the service returned no secret");
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Read as bytes: gnome-keyring reports any secret as text, whatever it holds.
    std::string_view secret(bytes, length);
    if (!text::is_valid_utf8(secret)) return other(not_utf8);
    return std::string(secret);
}

std::variant<std::string, CredentialError> read_entry(std::string_view service_name, std::string_view user,
                                                      Unlock unlock) {
    auto service = open_service();
    if (auto* error = std::get_if<CredentialError>(&service)) return std::move(*error);
    auto& svc = std::get<GObjectPtr<SecretService>>(service);

    auto found = find_items(svc.get(), service_name, user, unlock);
    if (auto* error = std::get_if<CredentialError>(&found)) return std::move(*error);
    const auto& items = std::get<Items>(found);
    if (items.empty()) return CredentialError{CredentialFailure::NoEntry, no_entry};
    if (items.size() > 1) return ambiguous(items);
    if (unlock == Unlock::Never && secret_item_get_locked(items.front().get())) {
        return CredentialError{CredentialFailure::Locked, std::string(access_prefix) + "the entry is locked"};
    }
    return read_item(items.front().get());
}

std::variant<std::monostate, CredentialError> write_entry(std::string_view service_name,
                                                          std::string_view user, std::string_view secret,
                                                          const std::string& label) {
    auto service = open_service();
    if (auto* error = std::get_if<CredentialError>(&service)) return std::move(*error);
    auto& svc = std::get<GObjectPtr<SecretService>>(service);

    auto found = find_items(svc.get(), service_name, user);
    if (auto* error = std::get_if<CredentialError>(&found)) return std::move(*error);
    const auto& items = std::get<Items>(found);
    // Which of several items the user means cannot be told, and overwriting
    // them all would destroy secrets nobody asked to change.
    if (items.size() > 1) return ambiguous(items);

    // The bytes exactly as given; libsecret copies them into its protected memory.
    SecretValuePtr value(secret_value_new(secret.empty() ? "" : secret.data(),
                                          static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    if (items.size() == 1) {
        // Replace the secret in place, whoever made the item: a new item of our
        // schema would sit beside a secret-tool one and make the entry ambiguous.
        if (!secret_item_set_secret_sync(items.front().get(), value.get(), nullptr, &raw)) {
            return describe_failure(GErrorPtr(raw), Stage::Calling);
        }
        return std::monostate{};
    }
    auto attributes = attributes_for(service_name, user);
    if (!secret_service_store_sync(svc.get(), &item_schema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), nullptr, &raw)) {
        return describe_failure(GErrorPtr(raw), Stage::Calling);
    }
    return std::monostate{};
}

}  // namespace

SecretServiceStore::SecretServiceStore()
    : SecretServiceStore(std::string(identity::product_name) + " API token") {}

SecretServiceStore::SecretServiceStore(std::string item_label) : m_item_label(std::move(item_label)) {}

bool SecretServiceStore::can_open(std::string_view service, std::string_view user) {
    // Attribute values travel as D-Bus strings: valid UTF-8 without NUL.
    auto representable = [](std::string_view s) {
        return s.find('\0') == std::string_view::npos && text::is_valid_utf8(s);
    };
    return representable(service) && representable(user);
}

std::variant<std::string, CredentialError> SecretServiceStore::read(std::string_view service,
                                                                    std::string_view user) {
    PrivateMainContext context;
    return read_entry(service, user, Unlock::Ask);
}

std::variant<std::string, CredentialError> SecretServiceStore::read_if_unlocked(std::string_view service,
                                                                                std::string_view user) {
    PrivateMainContext context;
    return read_entry(service, user, Unlock::Never);
}

std::variant<std::monostate, CredentialError> SecretServiceStore::write(std::string_view service,
                                                                        std::string_view user,
                                                                        std::string_view secret) {
    std::lock_guard lock(m_write_mutex);
    PrivateMainContext context;
    return write_entry(service, user, secret, m_item_label);
}

}  // namespace vorel::linux_backend
