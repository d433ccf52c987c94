#include "main/identity_key.h"

#include <fcntl.h>
// The item-path calls tell a locked item from an absent one.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace velmio_desktop {
namespace {

constexpr std::string_view kMarker = "velmio-protected-v1\n";
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
constexpr std::size_t kIdentityPartLength = 43;

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::string> seal(const std::string& key, std::string_view plain) {
  std::string nonce(kNonceLength, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
    return std::nullopt;
  CipherCtx c;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, k, iv) != 1) return std::nullopt;
  std::string cipher(plain.size() + 16, '\0');
  int len = 0, total = 0;
  if (EVP_EncryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  total = len;
  if (EVP_EncryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(cipher.data()) + total, &len) != 1)
    return std::nullopt;
  total += len;
  cipher.resize(static_cast<std::size_t>(total));
  std::string tag(kTagLength, '\0');
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength), tag.data()) != 1)
    return std::nullopt;
  return std::string(kMarker) + base64_encode(nonce + cipher + tag) + "\n";
}

std::optional<std::string> open_sealed(const std::string& key, std::string_view stored) {
  if (stored.substr(0, kMarker.size()) != kMarker) return std::nullopt;
  std::string_view body = stored.substr(kMarker.size());
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto raw = base64_decode(body);
  if (!raw || raw->size() < kNonceLength + kTagLength) return std::nullopt;
  std::string_view all(*raw);
  auto nonce = all.substr(0, kNonceLength);
  auto cipher = all.substr(kNonceLength, all.size() - kNonceLength - kTagLength);
  std::string tag(all.substr(all.size() - kTagLength));
  CipherCtx c;
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr,
                                   reinterpret_cast<const unsigned char*>(key.data()),
                                   reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return std::nullopt;
  std::string plain(cipher.size() + 16, '\0');
  int len = 0, total = 0;
  if (EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  total = len;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength), tag.data()) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + total, &len) != 1)
    return std::nullopt;  // wrong key or altered file
  total += len;
  plain.resize(static_cast<std::size_t>(total));
  return plain;
}

// The file form shared by both protections; only the key source differs.
class SealedFileProtection : public DataProtection {
 public:
  bool is_protected(std::string_view stored) const override {
    return stored.substr(0, kMarker.size()) == kMarker;
  }

  fw::Result<std::optional<std::string>> protect(std::string_view plain) override {
    auto key = wrapping_key(/*create=*/true);
    if (!key) return fw::err(key.error());
    if (!key.value()) return std::optional<std::string>();
    auto sealed = seal(*key.value(), plain);
    if (!sealed) return fw::err("身份密钥加密失败");
    return sealed;
  }

  fw::Result<std::string> unprotect(std::string_view stored) override {
    auto key = wrapping_key(/*create=*/false);
    if (!key || !key.value()) return fw::err(kIdentityKeyUnreadable);
    auto plain = open_sealed(*key.value(), stored);
    if (!plain) return fw::err(kIdentityKeyUnreadable);
    return std::move(*plain);
  }

 protected:
  // The 32-byte wrapping key; nothing when this desktop has no secret store
  // (or the key is absent and `create` is false); an error when the store is
  // there but locked or failing.
  virtual fw::Result<std::optional<std::string>> wrapping_key(bool create) = 0;
};

class FixedKeyProtection : public SealedFileProtection {
 public:
  explicit FixedKeyProtection(std::optional<std::string> key) : key_(std::move(key)) {}

 protected:
  fw::Result<std::optional<std::string>> wrapping_key(bool) override { return key_; }

 private:
  std::optional<std::string> key_;
};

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

// The answer for a failed Secret Service call (the error is freed).
fw::Result<std::optional<std::string>> absent_or_failed(GError* error) {
  bool absent = error && no_secret_service(error);
  if (error) g_error_free(error);
  if (absent) return std::optional<std::string>();
  return fw::err(kIdentityKeyStoreUnavailable);
}

struct PathList {
  gchar** paths = nullptr;
  ~PathList() { g_strfreev(paths); }
  const gchar* first() const { return paths && paths[0] ? paths[0] : nullptr; }
};

class SecretServiceProtection : public SealedFileProtection {
 protected:
  // Blocking D-Bus calls: never made on the UI thread.
  fw::Result<std::optional<std::string>> wrapping_key(bool create) override {
    std::lock_guard lock(mu_);
    if (key_) return key_;
    // Without a session bus there is no secret store to speak of.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr))
      g_object_unref(bus);
    else
      return std::optional<std::string>();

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
  fw::Result<std::optional<std::string>> key_from(SecretService* service, bool create) {
    GHashTable* attributes = secret_attributes_build(identity_schema(), "purpose", kPurpose, nullptr);
    auto result = find_or_create(service, attributes, create);
    g_hash_table_unref(attributes);
    return result;
  }

  fw::Result<std::optional<std::string>> find_or_create(SecretService* service, GHashTable* attributes,
                                                        bool create) {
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
      if (!item) return fw::err(kIdentityKeyStoreUnavailable);
    }
    if (item) {
      SecretValue* value = secret_service_get_secret_for_dbus_path_sync(service, item, nullptr, &error);
      if (!value) return absent_or_failed(error);
      gsize length = 0;
      const gchar* text = secret_value_get(value, &length);
      auto key = base64_decode(std::string_view(text ? text : "", text ? length : 0));
      secret_value_unref(value);
      // Something else under our attributes is not replaced either.
      if (!key || key->size() != kKeyLength) return fw::err(kIdentityKeyStoreUnavailable);
      key_ = std::move(key);
      return key_;
    }
    if (!create) return std::optional<std::string>();

    std::string fresh(kKeyLength, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1)
      return fw::err(kIdentityKeyStoreUnavailable);
    std::string encoded = base64_encode(fresh);
    SecretValue* value = secret_value_new(encoded.c_str(), static_cast<gssize>(encoded.size()), "text/plain");
    OPENSSL_cleanse(encoded.data(), encoded.size());
    gboolean stored =
        secret_service_store_sync(service, identity_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                                  "Velmio identity-key protection", value, nullptr, &error);
    secret_value_unref(value);
    if (!stored) return absent_or_failed(error);
    key_ = std::move(fresh);
    return key_;
  }

  std::mutex mu_;
  std::optional<std::string> key_;
};

fw::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fw::err(os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Decodes one code point at `i`; -1 when the sequence is invalid.
long decode_utf8(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int extra;
  long cp;
  long min;
  if ((b & 0xE0) == 0xC0) {
    extra = 1, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3, cp = b & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + static_cast<std::size_t>(extra) >= s.size()) return -1;
  for (int k = 1; k <= extra; ++k) {
    auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

bool is_white_space(long cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Saves and loads take turns: they run on the worker pool.
std::mutex& file_mutex() {
  static std::mutex mu;
  return mu;
}

// The whole file; nothing when it (or its directory) does not exist.
fw::Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fw::err(os_error_text(errno));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return fw::err(os_error_text(code));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

// Whether the file on disk now holds the protected form (an unreadable file
// counts as protected: it is not ours to replace with clear text).
bool stored_file_is_protected(const IdentityKeyFile& file) {
  auto read = read_whole_file(file.path);
  if (!read) return true;
  return read.value() && file.protection->is_protected(*read.value());
}

}  // namespace

std::string os_error_text(int code) {
  char buf[256];
  const char* message = strerror_r(code, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

bool unicode::is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (decode_utf8(text, i) < 0) return false;
  return true;
}

bool unicode::is_all_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    long cp = decode_utf8(text, i);
    if (cp < 0 || !is_white_space(cp)) return false;
  }
  return true;
}

std::shared_ptr<DataProtection> make_secret_service_protection() {
  return std::make_shared<SecretServiceProtection>();
}

std::shared_ptr<DataProtection> make_fixed_key_protection(std::optional<std::string> key) {
  return std::make_shared<FixedKeyProtection>(std::move(key));
}

IdentityKeyFile make_identity_key_file(const std::filesystem::path& app_data_dir) {
  return IdentityKeyFile{app_data_dir / "identity-key", make_secret_service_protection()};
}

fw::Status save_identity_key(const IdentityKeyFile& file, std::string_view secret, std::string_view pub) {
  if (secret.size() != kIdentityPartLength || pub.size() != kIdentityPartLength)
    return fw::err(kIdentityKeyLengthInvalid);

  std::string text;
  text.reserve(2 * kIdentityPartLength + 2);
  text.append(secret).append("\n").append(pub).append("\n");

  std::lock_guard lock(file_mutex());
  std::string content;
  auto protectedForm = file.protection ? file.protection->protect(text) : std::optional<std::string>();
  if (!protectedForm || !*protectedForm) {
    // Clear text only on a desktop that has no secret store at all, and
    // never in place of a file that is protected now.
    bool refuse = !protectedForm || (file.protection && stored_file_is_protected(file));
    if (refuse) {
      OPENSSL_cleanse(text.data(), text.size());
      return fw::err(protectedForm ? std::string(kIdentityKeyStoreUnavailable) : protectedForm.error());
    }
    std::fprintf(stderr, "无法访问系统密钥服务，身份密钥以未加密形式保存（仅当前用户可读）\n");
    content = text;
  } else {
    content = std::move(**protectedForm);
  }
  OPENSSL_cleanse(text.data(), text.size());

  std::filesystem::path tmp = file.path;
  tmp.replace_extension("tmp");

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fw::err(os_error_text(errno));
  fw::Status status;
  if (::fchmod(fd, 0600) != 0) status = fw::err(os_error_text(errno));
  if (status.ok()) status = write_all(fd, content);
  if (status.ok() && ::fsync(fd) != 0) status = fw::err(os_error_text(errno));
  if (::close(fd) != 0 && status.ok()) status = fw::err(os_error_text(errno));
  OPENSSL_cleanse(content.data(), content.size());
  if (!status.ok()) return status;

  if (::rename(tmp.c_str(), file.path.c_str()) != 0) return fw::err(os_error_text(errno));

  // Make the rename itself durable.
  std::filesystem::path dir = file.path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

fw::Result<std::optional<std::string>> load_identity_key(const IdentityKeyFile& file) {
  std::lock_guard lock(file_mutex());
  auto read = read_whole_file(file.path);
  if (!read) return fw::err(read.error());
  if (!read.value()) return std::optional<std::string>();
  std::string content = std::move(*read.value());

  std::string text;
  if (file.protection && file.protection->is_protected(content)) {
    auto plain = file.protection->unprotect(content);
    if (!plain) return fw::err(plain.error());
    text = std::move(plain).value();
  } else {
    text = std::move(content);
  }
  if (!unicode::is_valid_utf8(text)) return fw::err("stream did not contain valid UTF-8");
  if (unicode::is_all_white_space(text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace velmio_desktop
