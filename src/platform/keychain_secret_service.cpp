// The secret-store backend on the freedesktop Secret Service (gnome-keyring and others), reached over the
// session bus with GDBus; libsecret opens the transfer session and encrypts the secrets. Items are
// generic passwords with the attributes "service" and "account". Nothing here ever unlocks a collection:
// a locked item or collection answers kInteractionNotAllowed, and a prompt that the service hands back is
// dismissed. The one exception is the creation of the default collection where the service has none
// (a keyring daemon started without a login keyring): the user has just signed in, and the service asks
// for the new collection's password the way it does for every other application that stores a secret.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keychain.hpp"

namespace platform {
namespace {

namespace ks = keychain_status;

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr int kCallTimeoutMs = 10'000;
// The alias of the collection that the callers know as the default keychain.
constexpr const char* kDefaultAlias = "default";
// The keychain that copy_default answers while the service has no default collection; never an object
// path, which always begins with "/".
constexpr std::string_view kDefaultToCreate = "default";
// Long enough to read the service's password prompt and type a new password twice.
constexpr guint kCreatePromptSeconds = 180;

// How long the creation prompt may stay open. Test builds may shorten it with ZEPTU_TEST_PROMPT_SECONDS
// (a whole number of seconds, at least 1), so that the suites see a prompt run out.
guint create_prompt_seconds() {
#ifdef ZEPTU_TEST_HOOKS
  if (const char* text = g_getenv("ZEPTU_TEST_PROMPT_SECONDS")) {
    gchar* end = nullptr;
    const guint64 seconds = g_ascii_strtoull(text, &end, 10);
    if (end != text && *end == '\0' && seconds >= 1 && seconds <= kCreatePromptSeconds)
      return static_cast<guint>(seconds);
  }
#endif
  return kCreatePromptSeconds;
}

struct VariantRef {
  GVariant* v = nullptr;
  VariantRef() = default;
  explicit VariantRef(GVariant* value) : v(value) {}
  VariantRef(VariantRef&& o) noexcept : v(std::exchange(o.v, nullptr)) {}
  VariantRef& operator=(VariantRef&& o) noexcept {
    std::swap(v, o.v);
    return *this;
  }
  ~VariantRef() {
    if (v) g_variant_unref(v);
  }
};

struct ErrorRef {
  GError* e = nullptr;
  ~ErrorRef() {
    if (e) g_error_free(e);
  }
};

KeychainStatus status_of(const GError* error) {
  if (error == nullptr) return ks::kInternal;
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string remote = name ? name : "";
    g_free(name);
    if (remote == "org.freedesktop.Secret.Error.IsLocked") return ks::kInteractionNotAllowed;
    if (remote == "org.freedesktop.Secret.Error.NoSuchObject" || remote == "org.freedesktop.DBus.Error.UnknownObject" ||
        remote == "org.freedesktop.DBus.Error.UnknownMethod")
      return ks::kInvalidItemRef;
    if (remote == "org.freedesktop.DBus.Error.AccessDenied") return ks::kAuthFailed;
    if (remote == "org.freedesktop.DBus.Error.ServiceUnknown" || remote == "org.freedesktop.DBus.Error.NoReply")
      return ks::kNotAvailable;
    return ks::kInternal;
  }
  if (error->domain == G_IO_ERROR && (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_TIMED_OUT))
    return ks::kNotAvailable;
  if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return ks::kInteractionNotAllowed;
  return ks::kInternal;
}

class SecretServiceKeychain final : public KeychainBackend {
 public:
  ~SecretServiceKeychain() override {
    if (service_) g_object_unref(service_);
  }

  KeychainResult<KeychainRef> copy_default() override {
    auto path = default_collection();
    if (!path) return std::unexpected(path.error());
    return KeychainRef{path->value_or(std::string(kDefaultToCreate))};
  }

  KeychainResult<FoundPassword> find_generic_password(const KeychainRef* keychain, std::string_view service,
                                                      std::string_view account) override {
    std::vector<std::string> unlocked;
    bool any_locked = false;
    if (keychain) {
      auto collection = resolve(*keychain);
      if (!collection) return std::unexpected(collection.error());
      // A default collection still to be created holds nothing.
      if (!*collection) return std::unexpected(ks::kItemNotFound);
      auto reply = call((*collection)->c_str(), kCollectionInterface, "SearchItems",
                        g_variant_new("(@a{ss})", attributes(service, account)), "(ao)");
      if (!reply) return std::unexpected(reply.error() == ks::kInvalidItemRef ? ks::kNoDefaultKeychain : reply.error());
      for (auto& path : object_paths(reply->v, 0)) {
        auto locked = locked_property(path.c_str(), kItemInterface);
        if (!locked) return std::unexpected(locked.error());
        if (*locked) {
          any_locked = true;
        } else {
          unlocked.push_back(std::move(path));
        }
      }
    } else {
      auto reply = call(kServicePath, kServiceInterface, "SearchItems",
                        g_variant_new("(@a{ss})", attributes(service, account)), "(aoao)");
      if (!reply) return std::unexpected(reply.error());
      unlocked = object_paths(reply->v, 0);
      any_locked = !object_paths(reply->v, 1).empty();
    }
    if (unlocked.empty()) return std::unexpected(any_locked ? ks::kInteractionNotAllowed : ks::kItemNotFound);

    auto session = session_path();
    if (!session) return std::unexpected(session.error());
    const std::string& item = unlocked.front();
    auto reply = call(item.c_str(), kItemInterface, "GetSecret", g_variant_new("(o)", session->c_str()), "((oayays))");
    if (!reply) return std::unexpected(reply.error());
    VariantRef secret(g_variant_get_child_value(reply->v, 0));
    SecretValue* value = secret_service_decode_dbus_secret(service_, secret.v);
    if (value == nullptr) return std::unexpected(ks::kInternal);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    FoundPassword found{std::string(bytes ? bytes : "", bytes ? length : 0), KeychainItemRef{item}};
    secret_value_unref(value);
    return found;
  }

  KeychainStatus add_generic_password(const KeychainRef& keychain, std::string_view service, std::string_view account,
                                      std::string_view data) override {
    auto resolved = resolve(keychain);
    if (!resolved) return resolved.error();
    if (!*resolved) {
      auto created = create_default_collection();
      if (!created) return created.error();
      *resolved = std::move(*created);
    }
    const std::string& collection = **resolved;
    auto locked = locked_property(collection.c_str(), kCollectionInterface);
    if (!locked) return locked.error() == ks::kInvalidItemRef ? ks::kNoDefaultKeychain : locked.error();
    if (*locked) return ks::kInteractionNotAllowed;
    // Never a second item of the same service and account.
    auto existing = call(collection.c_str(), kCollectionInterface, "SearchItems",
                         g_variant_new("(@a{ss})", attributes(service, account)), "(ao)");
    if (!existing) return existing.error();
    if (!object_paths(existing->v, 0).empty()) return ks::kDuplicateItem;

    auto secret = encode(data);
    if (!secret) return secret.error();
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(std::string(service).c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributes(service, account));
    auto reply = call(collection.c_str(), kCollectionInterface, "CreateItem",
                      g_variant_new("(a{sv}@(oayays)b)", &properties, secret->v, FALSE), "(oo)");
    if (!reply) return reply.error();
    const gchar* item = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply->v, "(&o&o)", &item, &prompt);
    if (std::string_view(prompt) != "/") {
      dismiss(prompt);
      return ks::kInteractionNotAllowed;
    }
    return std::string_view(item) == "/" ? ks::kInternal : ks::kSuccess;
  }

  KeychainStatus modify_item_data(const KeychainItemRef& item, std::string_view data) override {
    auto locked = locked_property(item.id.c_str(), kItemInterface);
    if (!locked) return locked.error();
    if (*locked) return ks::kInteractionNotAllowed;
    auto secret = encode(data);
    if (!secret) return secret.error();
    auto reply = call(item.id.c_str(), kItemInterface, "SetSecret", g_variant_new("(@(oayays))", secret->v), nullptr);
    return reply ? ks::kSuccess : reply.error();
  }

  KeychainStatus delete_item(const KeychainItemRef& item) override {
    auto locked = locked_property(item.id.c_str(), kItemInterface);
    if (!locked) return locked.error();
    if (*locked) return ks::kInteractionNotAllowed;
    auto reply = call(item.id.c_str(), kItemInterface, "Delete", nullptr, "(o)");
    if (!reply) return reply.error();
    const gchar* prompt = nullptr;
    g_variant_get(reply->v, "(&o)", &prompt);
    if (std::string_view(prompt) != "/") {
      dismiss(prompt);
      return ks::kInteractionNotAllowed;
    }
    return ks::kSuccess;
  }

  KeychainResult<std::uint32_t> default_keychain_status() override {
    // Read fresh from the service each time: another process may have locked it meanwhile.
    auto collection = default_collection();
    if (!collection) return std::unexpected(collection.error());
    if (!*collection) return std::unexpected(ks::kNoDefaultKeychain);
    auto locked = locked_property((*collection)->c_str(), kCollectionInterface);
    if (!locked) return std::unexpected(locked.error());
    return *locked ? std::uint32_t{0} : (kKeychainUnlocked | kKeychainReadable | kKeychainWritable);
  }

  KeychainResult<bool> user_interaction_allowed() override { return interaction_.load(); }

  KeychainStatus set_user_interaction_allowed(bool allowed) override {
    // Only recorded: whatever the permission says, this backend shows no prompt but the one that creates
    // the default collection.
    interaction_.store(allowed);
    return ks::kSuccess;
  }

 private:
  static GVariant* attributes(std::string_view service, std::string_view account) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&builder, "{ss}", "service", std::string(service).c_str());
    g_variant_builder_add(&builder, "{ss}", "account", std::string(account).c_str());
    return g_variant_builder_end(&builder);
  }

  static std::vector<std::string> object_paths(GVariant* tuple, gsize index) {
    std::vector<std::string> out;
    VariantRef list(g_variant_get_child_value(tuple, index));
    GVariantIter iter;
    g_variant_iter_init(&iter, list.v);
    const gchar* path = nullptr;
    while (g_variant_iter_next(&iter, "&o", &path)) out.emplace_back(path);
    return out;
  }

  // The service proxy with an open transfer session; connected on first use.
  KeychainResult<SecretService*> connect() {
    std::lock_guard lock(mutex_);
    if (service_) return service_;
    ErrorRef error;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.e);
    if (service == nullptr) return std::unexpected(ks::kNotAvailable);
    service_ = service;
    return service_;
  }

  KeychainResult<std::string> session_path() {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    const gchar* path = secret_service_get_session_dbus_path(*service);
    if (path == nullptr) {
      ErrorRef error;
      if (!secret_service_ensure_session_sync(*service, nullptr, &error.e)) return std::unexpected(ks::kNotAvailable);
      path = secret_service_get_session_dbus_path(*service);
      if (path == nullptr) return std::unexpected(ks::kNotAvailable);
    }
    return std::string(path);
  }

  KeychainResult<VariantRef> encode(std::string_view data) {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    if (auto session = session_path(); !session) return std::unexpected(session.error());
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    GVariant* encoded = secret_service_encode_dbus_secret(*service, value);
    secret_value_unref(value);
    if (encoded == nullptr) return std::unexpected(ks::kInternal);
    return VariantRef(g_variant_ref_sink(encoded));
  }

  // One method call on the service; `parameters` is consumed when floating.
  KeychainResult<VariantRef> call(const char* path, const char* interface, const char* method, GVariant* parameters,
                                  const char* reply_type, int timeout_ms = kCallTimeoutMs,
                                  GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE) {
    auto service = connect();
    if (!service) {
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
      return std::unexpected(service.error());
    }
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(*service));
    ErrorRef error;
    GVariant* reply = g_dbus_connection_call_sync(bus, kBusName, path, interface, method, parameters,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  flags, timeout_ms, nullptr, &error.e);
    if (reply == nullptr) return std::unexpected(status_of(error.e));
    return VariantRef(reply);
  }

  KeychainResult<bool> locked_property(const char* path, const char* interface) {
    auto reply = call(path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, "Locked"),
                      "(v)");
    if (!reply) return std::unexpected(reply.error());
    VariantRef boxed;
    g_variant_get(reply->v, "(v)", &boxed.v);
    if (boxed.v == nullptr || !g_variant_is_of_type(boxed.v, G_VARIANT_TYPE_BOOLEAN)) return std::unexpected(ks::kInternal);
    return g_variant_get_boolean(boxed.v) != FALSE;
  }

  // The path of the service's default collection; none when the service has no default collection.
  KeychainResult<std::optional<std::string>> default_collection() {
    auto reply = call(kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", kDefaultAlias), "(o)");
    if (!reply) return std::unexpected(reply.error());
    const gchar* path = nullptr;
    g_variant_get(reply->v, "(&o)", &path);
    if (path == nullptr || std::string_view(path) == "/") return std::optional<std::string>();
    return std::optional<std::string>(path);
  }

  // The collection of a keychain reference; the default collection as it is now for the one that
  // copy_default answered while there was none.
  KeychainResult<std::optional<std::string>> resolve(const KeychainRef& keychain) {
    if (keychain.id == kDefaultToCreate) return default_collection();
    return std::optional<std::string>(keychain.id);
  }

  // Asks the service to create the default collection and lets its password prompt through.
  KeychainResult<std::string> create_default_collection() {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string("Default keyring"));
    auto reply = call(kServicePath, kServiceInterface, "CreateCollection",
                      g_variant_new("(a{sv}s)", &properties, kDefaultAlias), "(oo)");
    if (!reply) return std::unexpected(reply.error());
    const gchar* collection = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply->v, "(&o&o)", &collection, &prompt);
    KeychainResult<std::string> created = std::unexpected(ks::kInternal);
    if (std::string_view(collection) != "/") {
      // Created at once, without a prompt.
      created = std::string(collection);
    } else if (std::string_view(prompt) != "/") {
      created = run_prompt(prompt);
    }
    if (!created) return created;
    // The answer is trusted only when it is the collection that the service now calls its default: another
    // collection's path would put the secret where the callers do not look for it.
    auto now_default = default_collection();
    if (!now_default) return std::unexpected(now_default.error());
    if (*now_default != *created) return std::unexpected(ks::kInternal);
    return created;
  }

  // Shows a prompt of the service and waits for its result, an object path, for at most
  // create_prompt_seconds(). A dismissed prompt answers kUserCanceled; a service that leaves the bus
  // meanwhile, kNotAvailable. Whatever went wrong (the wait ran out, the Prompt call failed or timed out, a
  // Completed signal of another form or without a path), the prompt is dismissed before the answer, so that
  // no password dialog of the service outlives the failure.
  KeychainResult<std::string> run_prompt(const std::string& prompt) {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(*service));
    struct Wait {
      bool done = false;
      KeychainResult<std::string> result = std::unexpected(ks::kInternal);
      void finish(KeychainResult<std::string> r) {
        if (done) return;
        done = true;
        result = std::move(r);
      }
    } wait;
    // A context of this wait alone: nothing else of the process runs inside it.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const guint completed = g_dbus_connection_signal_subscribe(
        bus, kBusName, kPromptInterface, "Completed", prompt.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* w = static_cast<Wait*>(data);
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)")))
            return w->finish(std::unexpected(ks::kInternal));
          gboolean dismissed = FALSE;
          VariantRef result;
          g_variant_get(parameters, "(bv)", &dismissed, &result.v);
          if (dismissed) return w->finish(std::unexpected(ks::kUserCanceled));
          if (result.v == nullptr || !g_variant_is_of_type(result.v, G_VARIANT_TYPE_OBJECT_PATH) ||
              std::string_view(g_variant_get_string(result.v, nullptr)) == "/")
            return w->finish(std::unexpected(ks::kInternal));
          w->finish(std::string(g_variant_get_string(result.v, nullptr)));
        },
        &wait, nullptr);
    const guint vanished = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kBusName,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          static_cast<Wait*>(data)->finish(std::unexpected(ks::kNotAvailable));
        },
        &wait, nullptr);
    const guint wait_seconds = create_prompt_seconds();
    GSource* deadline = g_timeout_source_new_seconds(wait_seconds);
    g_source_set_callback(
        deadline,
        [](gpointer data) -> gboolean {
          static_cast<Wait*>(data)->finish(std::unexpected(ks::kUserCanceled));
          return G_SOURCE_REMOVE;
        },
        &wait, nullptr);
    g_source_attach(deadline, context);

    // The service shows the prompt after this call has answered; its outcome comes as the signal. The call
    // waits no longer than the prompt may stay open.
    const int prompt_call_ms = static_cast<int>(std::min<guint>(wait_seconds * 1000u, kCallTimeoutMs));
    if (auto shown = call(prompt.c_str(), kPromptInterface, "Prompt", g_variant_new("(s)", ""), nullptr,
                          prompt_call_ms);
        !shown)
      wait.finish(std::unexpected(shown.error()));
    while (!wait.done) g_main_context_iteration(context, TRUE);

    g_dbus_connection_signal_unsubscribe(bus, completed);
    g_dbus_connection_signal_unsubscribe(bus, vanished);
    g_source_destroy(deadline);
    g_source_unref(deadline);
    g_main_context_pop_thread_default(context);
    // Signals still queued for the context are dropped with it.
    g_main_context_unref(context);
    if (!wait.result) dismiss(prompt.c_str());
    return std::move(wait.result);
  }

  // Closes a prompt of the service; a service that has left the bus is not started again for it.
  void dismiss(const char* prompt) {
    (void)call(prompt, kPromptInterface, "Dismiss", nullptr, nullptr, kCallTimeoutMs, G_DBUS_CALL_FLAGS_NO_AUTO_START);
  }

  std::mutex mutex_;
  SecretService* service_ = nullptr;
  std::atomic<bool> interaction_{true};
};

}  // namespace

std::shared_ptr<KeychainBackend> secret_service_keychain() {
  // Kept to the end of the process: the bus connection is not torn down while other threads may use it.
  static const auto* backend = new std::shared_ptr<KeychainBackend>(std::make_shared<SecretServiceKeychain>());
  return *backend;
}

}  // namespace platform
