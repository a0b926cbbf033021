// The Secret Service store against the real gnome-keyring of the private
// desktop session, and against buses where no usable keyring answers.

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/glib/gobject_ptr.hpp"
#include "platform/linux/secrets/secret_store.hpp"
#include "settings/token_store.hpp"
#include "support/fakes.hpp"
#include "support/named_cases.hpp"

namespace vorel {
namespace {

using testing::PrintTo;

using linux_backend::GErrorPtr;
using linux_backend::GObjectPtr;
using linux_backend::SecretServiceStore;
using platform::CredentialError;
using platform::CredentialFailure;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The label expected on items that set_api_token creates. An item first made by another program
// keeps its own label, which is how the tests tell an update from a new item.
constexpr const char* our_label = "Vorel Screenshot Uploader API token";
const std::string service_name(token_service);
const std::string user_name(token_user);

// ---- the keyring as another program sees it ---------------------------------

struct StoredItem {
    // The label and secret of one keyring item, compared as a whole by the matchers. PrintTo makes
    // a failed match show both texts.
    std::string label;
    std::string secret;
    bool operator==(const StoredItem&) const = default;
};
void PrintTo(const StoredItem& item, std::ostream* os) {
    *os << "{'" << item.label << "', '" << item.secret << "'}";
}

using Attributes = std::map<std::string, std::string>;

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

// The table frees its keys and values itself, so it is given duplicates and does not depend on the
// map's strings staying alive.
std::unique_ptr<GHashTable, HashTableUnref> to_table(const Attributes& attributes) {
    std::unique_ptr<GHashTable, HashTableUnref> table(
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (const auto& [k, v] : attributes)
        g_hash_table_insert(table.get(), g_strdup(k.c_str()), g_strdup(v.c_str()));
    return table;
}

// libsecret hands out one shared proxy per process, so repeated calls are cheap. The open session
// is needed to transfer secrets.
GObjectPtr<SecretService> shared_service() {
    GError* raw = nullptr;
    GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    // The streamed message is evaluated only when the check fails, so the null error of a
    // successful call is not dereferenced. The other checks on error below rely on the same.
    EXPECT_TRUE(service) << error->message;
    return service;
}

// Items carrying at least these attributes, whatever their schema.
std::vector<GObjectPtr<SecretItem>> search(const Attributes& attributes) {
    GError* raw = nullptr;
    // Without SECRET_SEARCH_ALL the search would stop at one match and hide duplicates, and
    // without SECRET_SEARCH_LOAD_SECRETS the items would come back with no secret to read. The
    // temporary service and table live until the end of this statement, which covers the whole
    // synchronous call.
    GList* found = secret_service_search_sync(
        shared_service().get(), nullptr, to_table(attributes).get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &raw);
    GErrorPtr error(raw);
    EXPECT_FALSE(error) << error->message;
    std::vector<GObjectPtr<SecretItem>> items;
    for (GList* n = found; n != nullptr; n = n->next) items.emplace_back(static_cast<SecretItem*>(n->data));
    // Frees the list's nodes and not the items, which the vector now holds.
    g_list_free(found);
    return items;
}

// Reads the entry through libsecret directly and not through the store under test, so a mistake in
// the store cannot hide itself. The search matches on at least these two attributes, so an item
// with an extra one is listed too.
std::vector<StoredItem> entry_items() {
    std::vector<StoredItem> out;
    for (const auto& item : search({{"service", service_name}, {"username", user_name}})) {
        linux_backend::GCharPtr label(secret_item_get_label(item.get()));
        SecretValue* value = secret_item_get_secret(item.get());
        gsize length = 0;
        // An item without a secret counts as an empty string, with length still 0. The explicit
        // length keeps NUL bytes inside a secret.
        const char* bytes = value != nullptr ? secret_value_get(value, &length) : "";
        out.push_back({label.get(), std::string(bytes, length)});
        if (value != nullptr) secret_value_unref(value);
    }
    return out;
}

void delete_items(const Attributes& attributes) {
    for (const auto& item : search(attributes)) {
        GError* raw = nullptr;
        secret_item_delete_sync(item.get(), nullptr, &raw);
        GErrorPtr error(raw);
        EXPECT_FALSE(error) << error->message;
    }
}

// An item written by some other program, with no schema name.
void store_raw(const Attributes& attributes, const char* label, std::string_view bytes,
               const char* content_type) {
    // The size is passed along, so the bytes may contain NUL and need no terminator.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), content_type);
    GError* raw = nullptr;
    secret_service_store_sync(shared_service().get(), nullptr, to_table(attributes).get(),
                              SECRET_COLLECTION_DEFAULT, label, value, nullptr, &raw);
    secret_value_unref(value);
    GErrorPtr error(raw);
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    ASSERT_FALSE(error) << error->message;
}

// Builds a shell command line. Only the label is quoted, so it may hold spaces but no single
// quote. The extra attributes are left to be split by the shell: "comment copy" becomes an
// attribute named comment with the value copy.
std::string secret_tool_command(const std::string& verb, const std::string& label = "",
                                const std::string& more_attributes = "") {
    std::string command = "secret-tool " + verb;
    if (!label.empty()) command += " --label='" + label + "'";
    return command + " service " + service_name + " username " + user_name + " " + more_attributes;
}

// What a user does by hand: `secret-tool store` reads the secret from its input.
void secret_tool_store(const std::string& label, const std::string& secret,
                       const std::string& more_attributes = "") {
    FILE* pipe = popen(secret_tool_command("store", label, more_attributes).c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    fwrite(secret.data(), 1, secret.size(), pipe);
    // pclose closes the pipe, which gives secret-tool the end of its input, then waits for it and
    // returns its exit status. The secret is sent without a line end, so what is stored is exactly
    // what was passed.
    ASSERT_EQ(pclose(pipe), 0);
}

std::string secret_tool_lookup() {
    FILE* pipe = popen(secret_tool_command("lookup").c_str(), "r");
    std::string out;
    char buffer[256];
    // Reads up to end of file before pclose, in pieces of at most 256 bytes. The output is
    // appended by length and not trimmed, so that the caller can compare it byte for byte.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    return out;
}

// Gives a fixed text for a successful read, so a test that expected an error fails with a readable
// message that does not contain the secret.
std::string description_of(const std::variant<std::string, CredentialError>& read) {
    if (const auto* e = std::get_if<CredentialError>(&read)) return e->description;
    return "(read succeeded)";
}

// ---- against the session's keyring -------------------------------------------

class SecretStoreTest : public ::testing::Test {
protected:
    // Cleared before as well as after, because a run that was cut short may have left items that
    // would change what this test finds.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        // Every item the tests make carries one of the two names.
        delete_items({{"service", service_name}});
        // The first pass misses items that have our user name under another service, such as the
        // "other case" item below.
        delete_items({{"username", user_name}});
    }

    // The order matters: app is built from fakes and store, so both must be declared before it,
    // and they are destroyed after it.
    SecretServiceStore store;
    testing::FakePlatform fakes;
    App app{testing::services_with(fakes, store)};
};

// Each planted item fails on a single point: another user name, another service name, or no user
// name at all. A store that matched on one attribute alone would find one of them and not answer
// NoEntry.
TEST_F(SecretStoreTest, FreshStoreHasNoEntryDespiteNearMisses) {
    store_raw({{"service", service_name}, {"username", "api-token-2"}}, "other user", "a", "text/plain");
    store_raw({{"service", "vorel-screenshot"}, {"username", user_name}}, "other case", "b", "text/plain");
    store_raw({{"service", service_name}}, "no user", "c", "text/plain");

    auto read = store.read(token_service, token_user);
    ASSERT_TRUE(std::holds_alternative<CredentialError>(read));
    EXPECT_EQ(std::get<CredentialError>(read).kind, CredentialFailure::NoEntry);
    EXPECT_EQ(description_of(read), "No matching entry found in secure storage");

    // A missing entry is a plain false here and not an error, unlike the ambiguous and undecodable
    // entries in later tests. Reading the token does turn it into an error, with a prefix added.
    EXPECT_EQ(has_api_token(app).value(), false);
    EXPECT_TRUE(api_token_missing(store));
    EXPECT_EQ(read_api_token(store).error(),
              "Unable to read API token: No matching entry found in secure storage");
}

// One token and whether it counts as blank. The name becomes part of the test's name, so it must
// be unique and made of letters, digits or underscores.
struct TokenCase {
    const char* name;
    const char* token;
    bool blank;
};

class StoredToken : public SecretStoreTest, public ::testing::WithParamInterface<TokenCase> {};

// A blank token is still stored and read back unchanged; only has_api_token and api_token_missing
// treat it as absent. Trimming therefore belongs to the judgement and must not reach the stored
// text.
TEST_P(StoredToken, KeptByteForByteAndJudgedByItsTrimmedText) {
    const std::string token = GetParam().token;
    ASSERT_TRUE(set_api_token(app, token));

    EXPECT_EQ(secret_tool_lookup(), token);  // what is in the keyring, read by someone else
    EXPECT_THAT(entry_items(), UnorderedElementsAre(StoredItem{our_label, token}));
    EXPECT_EQ(read_api_token(store).value(), token);
    EXPECT_EQ(has_api_token(app).value(), !GetParam().blank);
    EXPECT_EQ(api_token_missing(store), GetParam().blank);
}

// NonAscii ends in a line feed that has to survive the round trip. UnicodeBlank holds a no-break
// space, an ideographic space, a tab and a line separator, so trimming ASCII white space alone
// would fail it.
INSTANTIATE_TEST_SUITE_P(SecretStore, StoredToken,
                         ::testing::Values(TokenCase{"Plain", "tok_3f9a0c", false},
                                           TokenCase{"SpacesAround", "  tok en  ", false},
                                           TokenCase{"NonAscii", "t\u00f6k\u20ac\U0001F511\n", false},
                                           TokenCase{"SpacesOnly", "   ", true}, TokenCase{"Empty", "", true},
                                           TokenCase{"UnicodeBlank", "\u00a0\u3000\t\u2028", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The second token is shorter than the first, so remains of the old text would show. The single
// item proves that the write replaced the entry and did not add another.
TEST_F(SecretStoreTest, OverwriteKeepsOnlyTheNewText) {
    ASSERT_TRUE(set_api_token(app, "first-token-long"));
    ASSERT_TRUE(set_api_token(app, "second"));
    EXPECT_EQ(read_api_token(store).value(), "second");
    EXPECT_THAT(entry_items(), UnorderedElementsAre(StoredItem{our_label, "second"}));
}

// The label at the end is still the one given by hand while the secret is new, which shows that
// the existing item was changed. The leading space in the first token must come back too.
TEST_F(SecretStoreTest, TokenStoredWithSecretToolIsFoundAndUpdatedInPlace) {
    secret_tool_store("typed by hand", " cli-token");
    EXPECT_EQ(read_api_token(store).value(), " cli-token");
    EXPECT_EQ(has_api_token(app).value(), true);

    // A new item of our own beside it would make the entry ambiguous.
    ASSERT_TRUE(set_api_token(app, "app-token"));
    EXPECT_THAT(entry_items(), UnorderedElementsAre(StoredItem{"typed by hand", "app-token"}));
    EXPECT_EQ(secret_tool_lookup(), "app-token");
}

TEST_F(SecretStoreTest, TwoMatchingEntriesAreReportedAndLeftAlone) {
    ASSERT_TRUE(set_api_token(app, "ours"));
    // gnome-keyring replaces an item whose attributes are all among the new
    // one's, so the second entry needs one attribute more to stay beside ours.
    secret_tool_store("second copy", "theirs", "comment copy");
    // Makes sure the setup really left two items; with one, the checks below would be testing
    // something else.
    ASSERT_EQ(entry_items().size(), 2u);

    const auto description = description_of(store.read(token_service, token_user));
    EXPECT_THAT(description, StartsWith("Entry is matched by 2 credentials: "));
    EXPECT_THAT(description,
                ContainsRegex("'Vorel Screenshot Uploader API token' \\(/org/freedesktop/secrets/"));
    EXPECT_THAT(description, ContainsRegex("'second copy' \\(/org/freedesktop/secrets/"));
    // The message names the labels and object paths so a user can find the entries, but it must
    // not give away either secret.
    EXPECT_THAT(description, Not(HasSubstr("ours")));
    EXPECT_THAT(description, Not(HasSubstr("theirs")));

    EXPECT_EQ(has_api_token(app).error(), description);
    EXPECT_TRUE(api_token_missing(store));
    EXPECT_EQ(read_api_token(store).error(), "Unable to read API token: " + description);
    // A write has to refuse as well, since it cannot know which of the two items to change. The
    // last check shows that both are untouched.
    EXPECT_EQ(set_api_token(app, "new").error(), "Unable to save API token: " + description);
    EXPECT_THAT(entry_items(),
                UnorderedElementsAre(StoredItem{our_label, "ours"}, StoredItem{"second copy", "theirs"}));
}

TEST_F(SecretStoreTest, SecretThatIsNotUtf8IsRefusedOnReadAndCanBeOverwritten) {
    // The length of 7 is given by hand because the text has a NUL before its final z; built from
    // the bare literal, the view would end after 5 bytes. The bytes 0xff and 0xfe cannot occur in
    // UTF-8.
    store_raw({{"service", service_name}, {"username", user_name}}, "binary",
              std::string_view("tok\xff\xfe\0z", 7), "application/octet-stream");

    auto read = store.read(token_service, token_user);
    ASSERT_TRUE(std::holds_alternative<CredentialError>(read));
    EXPECT_EQ(std::get<CredentialError>(read).kind, CredentialFailure::Other);
    EXPECT_EQ(description_of(read), "Data is not UTF-8 encoded");
    EXPECT_EQ(has_api_token(app).error(), "Data is not UTF-8 encoded");
    EXPECT_EQ(read_api_token(store).error(), "Unable to read API token: Data is not UTF-8 encoded");
    EXPECT_TRUE(api_token_missing(store));

    // Writing must not depend on decoding the old secret, or a damaged entry could not be replaced
    // through the program.
    ASSERT_TRUE(set_api_token(app, "fresh"));
    EXPECT_EQ(read_api_token(store).value(), "fresh");
}

TEST_F(SecretStoreTest, CallsFromSeveralThreadsAtOnce) {
    const std::vector<std::string> values = {"v0", "v1", "v2", "v3", "v4", "v5"};
    // Written before the threads start, so that no reader can meet an empty keyring and report a
    // missing entry.
    ASSERT_TRUE(set_api_token(app, values[0]));

    constexpr int readers = 4;
    constexpr int reads_each = 12;
    // Sized before the threads start and not resized afterwards, so each reader appends to its own
    // inner vector and no lock is needed.
    std::vector<std::vector<std::string>> seen(readers);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
        // r is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        threads.emplace_back([&, r] {
            for (int i = 0; i < reads_each; ++i) {
                auto token = read_api_token(store);
                // An error is kept as text that is not among values, so the check after the joins
                // reports it together with its message.
                seen[r].push_back(token ? *token : "error: " + token.error());
            }
        });
    }
    std::vector<std::string> write_errors;
    threads.emplace_back([&] {
        for (size_t i = 1; i < values.size(); ++i) {
            auto written = set_api_token(app, values[i]);
            if (!written) write_errors.push_back(written.error());
        }
    });
    for (auto& t : threads) t.join();

    EXPECT_THAT(write_errors, ::testing::IsEmpty());
    for (const auto& reads : seen) {
        ASSERT_EQ(reads.size(), static_cast<size_t>(reads_each));
        for (const auto& token : reads) EXPECT_THAT(values, ::testing::Contains(token));
    }
    // There is one writer and it goes through the values in order, so the last one must be v5, in
    // a single item.
    EXPECT_THAT(entry_items(), UnorderedElementsAre(StoredItem{our_label, "v5"}));
}

// ---- no usable keyring -------------------------------------------------------
// Each case runs in a fresh process (a threadsafe death test re-executes the
// binary), because GDBus keeps one session bus connection per process and this
// one already talks to the session's keyring.

// A session bus of its own with nothing activatable on it: no keyring starts
// on demand and no unlock prompt can be shown.
class PrivateBus {
public:
    // Returns once the daemon has printed its address, so the bus is already listening when a
    // caller uses it. The directory must exist, as it takes both the configuration and the socket.
    explicit PrivateBus(const std::filesystem::path& dir) {
        const auto config = dir / "bus.conf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the daemon reads it.
        std::ofstream(config)
            << "<busconfig><type>session</type><listen>unix:tmpdir=" << dir.string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>";
        const std::string config_arg = "--config-file=" + config.string();
        // With --nofork the daemon stays our direct child, so m_pid is the process that stop has
        // to end. Its address goes to descriptor 1, which is the pipe read below.
        const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr};
        int out = -1;
        spawn(argv, nullptr, &m_pid, nullptr, &out);
        char c;
        while (read(out, &c, 1) == 1 && c != '\n') address += c;
        close(out);
    }
    ~PrivateBus() { stop(m_pid); }

    // Starts a program found on PATH and ends the whole process with code 3 if that fails, which
    // the parent sees as a failed case. A null out sends the child's output to /dev/null; GLib
    // does not accept that flag together with a pipe. The child is left unreaped so that stop can
    // wait for it.
    static void spawn(const char** argv, char** envp, GPid* pid, int* in, int* out) {
        GError* raw = nullptr;
        auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              (out == nullptr ? G_SPAWN_STDOUT_TO_DEV_NULL : 0) |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), envp, flags, nullptr, nullptr, pid,
                                      in, out, nullptr, &raw)) {
            std::fprintf(stderr, "spawn %s: %s\n", argv[0], raw->message);
            std::_Exit(3);
        }
    }
    static void stop(GPid pid) {
        kill(pid, SIGTERM);
        // Waiting leaves no zombie and makes sure the process is gone before its directory is
        // removed.
        waitpid(pid, nullptr, 0);
    }

    std::string address;

private:
    GPid m_pid = 0;
};

// gnome-keyring on a private bus, with its own unlocked collection.
class PrivateKeyring {
public:
    // Changes a copy of the environment, so only the daemon sees the private bus and directories,
    // and the keyrings in the user's home are left alone.
    PrivateKeyring(const PrivateBus& bus, const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir / "data");
        std::filesystem::create_directories(dir / "run");
        // A runtime directory has to be accessible to its owner alone.
        std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
        char** env = g_get_environ();
        env = g_environ_setenv(env, "DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), TRUE);
        env = g_environ_setenv(env, "HOME", dir.c_str(), TRUE);
        env = g_environ_setenv(env, "XDG_DATA_HOME", (dir / "data").c_str(), TRUE);
        env = g_environ_setenv(env, "XDG_RUNTIME_DIR", (dir / "run").c_str(), TRUE);
        const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock",
                              nullptr};
        int in = -1;
        PrivateBus::spawn(argv, env, &m_pid, &in, nullptr);
        g_strfreev(env);
        // It creates and unlocks its collection with the password on its input.
        (void)!write(in, "x\n", 2);
        close(in);
        // The daemon takes the bus name some time after it starts; a store call made before that
        // would find no service.
        wait_for_owner(bus.address, "org.freedesktop.secrets");
    }
    ~PrivateKeyring() { PrivateBus::stop(m_pid); }

private:
    // Asks the bus over a connection of its own, so the process's shared session connection is not
    // opened here. It tries 200 times with 50 ms between, about 10 seconds, then exits with code
    // 3. Without a connection the loop is skipped and it exits at once.
    static void wait_for_owner(const std::string& address, const char* name) {
        GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr));
        for (int i = 0; bus && i < 200; ++i) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1,
                nullptr, nullptr);
            // A failed call leaves this FALSE, so it counts as one more try.
            gboolean owned = FALSE;
            if (reply != nullptr) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
            }
            if (owned) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::fprintf(stderr, "%s never appeared on the private bus\n", name);
        std::_Exit(3);
    }

    GPid m_pid = 0;
};

void lock_default_collection() {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    GObjectPtr<SecretCollection> collection(
        service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                   nullptr, &raw)
                : nullptr);
    GList* list = g_list_append(nullptr, collection.get());
    // The call returns how many objects it locked, so anything but 1 is a failure. Testing
    // collection first keeps a list holding a null pointer from being passed on.
    const bool locked = collection && secret_service_lock_sync(service, list, nullptr, nullptr, &raw) == 1;
    g_list_free(list);
    if (service != nullptr) g_object_unref(service);
    if (!locked) {
        std::fprintf(stderr, "could not lock: %s\n", raw ? raw->message : "?");
        std::_Exit(3);
    }
}

enum class Situation { DeadSocket, BusWithoutKeyring, LockedKeyring };

// Runs in the child: points the process at the situation, then reports what
// every operation answers on standard error for the parent to check.
[[noreturn]] void report_in(Situation situation) {
    char* tmp = g_dir_make_tmp("vorel-secret-XXXXXX", nullptr);
    const std::filesystem::path dir(tmp);
    g_free(tmp);
    std::optional<PrivateBus> bus;
    std::optional<PrivateKeyring> keyring;
    SecretServiceStore store;
    if (situation == Situation::DeadSocket) {
        // The address must be set before the first store call, because the session bus connection
        // made then is kept for the rest of the process.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus-here").string()).c_str(), 1);
    } else {
        bus.emplace(dir);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
    }
    if (situation == Situation::LockedKeyring) {
        keyring.emplace(*bus, dir / "keyring");
        // The token is written while the collection is still unlocked; locking comes after, so
        // there is an entry to find behind the lock. Exit code 4 tells this failure from the 3
        // used when a helper process cannot be set up.
        if (!std::holds_alternative<std::monostate>(store.write(token_service, token_user, "tok")))
            std::_Exit(4);
        lock_default_collection();
    }

    testing::FakePlatform fakes;
    App app{testing::services_with(fakes, store)};
    // Each answer goes on a line that starts with the name of the call, which the parent's
    // patterns look for. Where an error is expected, a success prints "answered" and so fails to
    // match.
    std::fprintf(stderr, "read: %s\n", description_of(store.read(token_service, token_user)).c_str());
    auto has = has_api_token(app);
    std::fprintf(stderr, "has_api_token: %s\n", has ? (*has ? "true" : "false") : has.error().c_str());
    auto token = read_api_token(store);
    std::fprintf(stderr, "read_api_token: %s\n", token ? "answered" : token.error().c_str());
    auto set = set_api_token(app, "new");
    std::fprintf(stderr, "set_api_token: %s\n", set ? "answered" : set.error().c_str());
    std::fprintf(stderr, "api_token_missing: %s\n", api_token_missing(store) ? "true" : "false");

    // _Exit runs no destructors, so the daemons are stopped by hand: first the keyring, then the
    // bus it is connected to, and the directory they both use last.
    keyring.reset();
    bus.reset();
    std::filesystem::remove_all(dir);
    std::fflush(stderr);
    std::_Exit(0);
}

// read_detail and has_token are inserted into regular expressions, so special characters in them
// need escaping, as in the dots of the service name.
struct UnreachableCase {
    const char* name;
    Situation situation;
    const char* read_detail;  // pattern of the system's text after the prefix
    const char* has_token;    // what has_api_token answers
};

// Does not build on SecretStoreTest: its SetUp also runs in the re-executed child and would
// connect to the session's keyring before report_in could set another address.
class UnreachableStore : public ::testing::TestWithParam<UnreachableCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(UnreachableStore, EveryOperationSaysTheStoreCannotBeAccessed) {
    constexpr const char* access = "Couldn't access platform secure storage: ";
    // Exit code 0 means that report_in reached its end, so each operation returned instead of
    // hanging on a prompt. The "[^\n]+" parts demand some detail after the common prefix on the
    // same line.
    EXPECT_EXIT(
        report_in(GetParam().situation), ::testing::ExitedWithCode(0),
        ::testing::AllOf(
            ContainsRegex(std::string("read: ") + access + ".*" + GetParam().read_detail),
            ContainsRegex(std::string("has_api_token: ") + GetParam().has_token),
            ContainsRegex(std::string("read_api_token: Unable to read API token: ") + access + "[^\n]+"),
            ContainsRegex(std::string("set_api_token: Unable to save API token: ") + access + "[^\n]+"),
            HasSubstr("api_token_missing: true")));
}

INSTANTIATE_TEST_SUITE_P(
    SecretStore, UnreachableStore,
    ::testing::Values(UnreachableCase{"NoBusListening", Situation::DeadSocket, "Could not connect",
                                      "Couldn't access platform secure storage: [^\n]+"},
                      UnreachableCase{"NoSecretServiceOnTheBus", Situation::BusWithoutKeyring,
                                      "org\\.freedesktop\\.secrets", "Couldn't access platform secure storage: [^\n]+"},
                      // A stored token counts as there without the prompt that reading it would need.
                      UnreachableCase{"KeyringLockedAndNoPrompt", Situation::LockedKeyring, "locked", "true"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorel
