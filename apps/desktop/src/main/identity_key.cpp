#include "main/identity_key.h"

#include <fcntl.h>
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
    if (!key) return std::optional<std::string>();
    auto sealed = seal(*key, plain);
    if (!sealed) return fw::err("身份密钥加密失败");
    return sealed;
  }

  fw::Result<std::string> unprotect(std::string_view stored) override {
    auto key = wrapping_key(/*create=*/false);
    if (!key) return fw::err(kIdentityKeyUnreadable);
    auto plain = open_sealed(*key, stored);
    if (!plain) return fw::err(kIdentityKeyUnreadable);
    return std::move(*plain);
  }

 protected:
  // The 32-byte wrapping key; nothing when it is unavailable (or absent and
  // `create` is false).
  virtual std::optional<std::string> wrapping_key(bool create) = 0;
};

class FixedKeyProtection : public SealedFileProtection {
 public:
  explicit FixedKeyProtection(std::optional<std::string> key) : key_(std::move(key)) {}

 protected:
  std::optional<std::string> wrapping_key(bool) override { return key_; }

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

class SecretServiceProtection : public SealedFileProtection {
 protected:
  std::optional<std::string> wrapping_key(bool create) override {
    std::lock_guard lock(mu_);
    if (key_) return key_;
    GError* error = nullptr;
    gchar* stored =
        secret_password_lookup_sync(identity_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
    if (error) {
      g_error_free(error);
      return std::nullopt;  // no Secret Service reachable
    }
    if (stored) {
      auto key = base64_decode(stored);
      secret_password_free(stored);
      if (key && key->size() == kKeyLength) key_ = std::move(key);
      return key_;
    }
    if (!create) return std::nullopt;
    std::string fresh(kKeyLength, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1)
      return std::nullopt;
    std::string encoded = base64_encode(fresh);
    gboolean ok = secret_password_store_sync(identity_schema(), SECRET_COLLECTION_DEFAULT,
                                             "Velmio identity-key protection", encoded.c_str(), nullptr,
                                             &error, "purpose", kPurpose, nullptr);
    OPENSSL_cleanse(encoded.data(), encoded.size());
    if (error) g_error_free(error);
    if (!ok) return std::nullopt;
    key_ = std::move(fresh);
    return key_;
  }

 private:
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

  std::string content;
  auto protectedForm = file.protection ? file.protection->protect(text) : std::optional<std::string>();
  if (!protectedForm) return fw::err(protectedForm.error());
  if (*protectedForm) {
    content = std::move(**protectedForm);
  } else {
    std::fprintf(stderr, "无法访问系统密钥服务，身份密钥以未加密形式保存（仅当前用户可读）\n");
    content = text;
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
  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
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
