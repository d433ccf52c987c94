// The wrapping key of the sealed file form, kept in the Secret Service
// (libsecret).
// The item-path calls tell a locked item from an absent one.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>

#include "identity/base64.h"
#include "identity/data_protection.h"
#include "identity/identity_key.h"

namespace velmio_desktop {
namespace {

const SecretSchema* identity_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.velmio.desktop.IdentityKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "purpose";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

constexpr const char* kPurpose = "identity-key-wrap";

// Whether a failure means there is no secret store on this desktop at all,
// as opposed to one that is there but locked, refusing or not answering.
bool no_secret_service(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

using KeyLookup = SealedFileProtection::KeyLookup;

// The answer for a failed Secret Service call (the error is freed).
base::Result<KeyLookup> absent_or_failed(GError* error) {
  bool absent = error && no_secret_service(error);
  if (error) g_error_free(error);
  if (absent) return KeyLookup{};
  return base::err(kIdentityKeyStoreUnavailable);
}

struct PathList {
  gchar** paths = nullptr;
  ~PathList() { g_strfreev(paths); }
  const gchar* first() const { return paths && paths[0] ? paths[0] : nullptr; }
};

class SecretServiceProtection : public SealedFileProtection {
 protected:
  // Blocking D-Bus calls: never made on the UI thread.
  base::Result<KeyLookup> wrapping_key(bool create) override {
    std::lock_guard lock(mu_);
    if (key_) return KeyLookup{true, key_};
    // Without a session bus there is no secret store to speak of.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
      g_object_unref(bus);
    else
      return KeyLookup{};

    GError* error = nullptr;
    // A connection of our own, not the shared one: that one stays bound to a
    // store that has since gone away or been restarted.
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return absent_or_failed(error);
    auto result = key_from(service, create);
    g_object_unref(service);
    return result;
  }

 private:
  base::Result<KeyLookup> key_from(SecretService* service, bool create) {
    GHashTable* attributes = secret_attributes_build(identity_schema(), "purpose", kPurpose, nullptr);
    auto result = find_or_create(service, attributes, create);
    g_hash_table_unref(attributes);
    return result;
  }

  base::Result<KeyLookup> find_or_create(SecretService* service, GHashTable* attributes, bool create) {
    GError* error = nullptr;
    PathList unlocked, locked;
    if (!secret_service_search_for_dbus_paths_sync(service, identity_schema(), attributes, nullptr,
                                                   &unlocked.paths, &locked.paths, &error))
      return absent_or_failed(error);
    PathList opened;
    const gchar* item = unlocked.first();
    if (!item && locked.first()) {
      // A locked keyring: ask to unlock it; a refusal is no reason to make a
      // new key (that would orphan the one already kept there).
      secret_service_unlock_dbus_paths_sync(service, const_cast<const gchar**>(locked.paths), nullptr,
                                            &opened.paths, &error);
      if (error) return absent_or_failed(error);
      item = opened.first();
      if (!item) return base::err(kIdentityKeyStoreUnavailable);
    }
    if (item) {
      SecretValue* value = secret_service_get_secret_for_dbus_path_sync(service, item, nullptr, &error);
      if (!value) return absent_or_failed(error);
      gsize length = 0;
      const gchar* text = secret_value_get(value, &length);
      auto key = base64_decode(std::string_view(text ? text : "", text ? length : 0));
      secret_value_unref(value);
      // Something else under our attributes is not replaced either.
      if (!key || key->size() != kWrappingKeyLength) return base::err(kIdentityKeyStoreUnavailable);
      key_ = std::move(key);
      return KeyLookup{true, key_};
    }
    // The store answers and keeps no key of ours: reset, or the item deleted.
    if (!create) return KeyLookup{true, std::nullopt};

    std::string fresh(kWrappingKeyLength, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1)
      return base::err(kIdentityKeyStoreUnavailable);
    std::string encoded = base64_encode(fresh);
    SecretValue* value = secret_value_new(encoded.c_str(), static_cast<gssize>(encoded.size()), "text/plain");
    OPENSSL_cleanse(encoded.data(), encoded.size());
    gboolean stored =
        secret_service_store_sync(service, identity_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                  "Velmio identity-key protection", value, nullptr, &error);
    secret_value_unref(value);
    if (!stored) return absent_or_failed(error);
    key_ = std::move(fresh);
    return KeyLookup{true, key_};
  }

  std::mutex mu_;
  std::optional<std::string> key_;
};

}  // namespace

std::shared_ptr<DataProtection> make_secret_service_protection() {
  return std::make_shared<SecretServiceProtection>();
}

}  // namespace velmio_desktop
