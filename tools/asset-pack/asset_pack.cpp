// asset-pack: packs the front end's build output into a C++ asset table.
//
//   asset-pack <dist-dir> <out.cpp> [symbol]
//
// Every regular file under <dist-dir> becomes one record keyed "/<relative
// path>", stored as one brotli stream. The records are written sorted by the
// byte order of their keys, so the program finds a key with a binary search.
// Each JavaScript file contributes the CSP source "'sha256-<base64>'" of its
// bytes: first the script that index.html loads, then the other scripts in key
// order. Each HTML page gets an (empty) list of inline-script hashes.
// The table is defined as `velmio_desktop::<symbol>` (default kEmbeddedAssets),
// declared in apps/desktop/src/context/asset_table.h.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;  // "/assets/index-abc.js"
  std::vector<unsigned char> bytes;
};

std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> brotli(const std::vector<unsigned char>& input) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  std::vector<unsigned char> out(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             input.data(), &size, out.data()))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const std::vector<unsigned char>& input) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  std::string b64(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(length));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The src of the first <script ... src="..."> in the page, as a table key.
std::optional<std::string> main_script_key(const std::string& html) {
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t end = low.find('>', pos);
    if (end == std::string::npos) break;
    std::size_t src = low.find("src=", pos);
    if (src != std::string::npos && src < end) {
      std::size_t v = src + 4;
      std::string value;
      if (v < end && (html[v] == '"' || html[v] == '\'')) {
        std::size_t close = html.find(html[v], v + 1);
        if (close != std::string::npos) value = html.substr(v + 1, close - v - 1);
      } else {
        std::size_t stop = v;
        while (stop < end && html[stop] != ' ' && html[stop] != '\t' && html[stop] != '\n') ++stop;
        value = html.substr(v, stop - v);
      }
      if (!value.empty()) {
        if (value.rfind("./", 0) == 0) value.erase(0, 1);
        if (value.front() != '/') value.insert(value.begin(), '/');
        return value;
      }
    }
    pos = end;
  }
  return std::nullopt;
}

// A C++ string literal of the bytes, split over lines. Printable ASCII is kept
// as is; everything else is a three-digit octal escape (which cannot run into
// a following digit).
void write_literal(std::ostream& out, const unsigned char* data, std::size_t size) {
  constexpr std::size_t kLine = 120;
  std::string line = "\"";
  for (std::size_t i = 0; i < size; ++i) {
    unsigned char c = data[i];
    if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\' && c != '?') {
      line.push_back(static_cast<char>(c));
    } else {
      char esc[5] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                     static_cast<char>('0' + (c & 7)), '\0'};
      line += esc;
    }
    if (line.size() >= kLine) {
      out << line << "\"\n";
      line = "\"";
    }
  }
  out << line << '"';
}

void write_literal(std::ostream& out, const std::string& s) {
  write_literal(out, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

int run(const fs::path& dist, const fs::path& out_path, const std::string& symbol) {
  if (!fs::is_directory(dist)) throw std::runtime_error("not a directory: " + dist.string());
  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (!item.is_regular_file()) continue;
    std::string rel = fs::relative(item.path(), dist).generic_string();
    entries.push_back({"/" + rel, read_file(item.path())});
  }
  if (entries.empty()) throw std::runtime_error("no files under " + dist.string());
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  // Script hashes: the page's script first, then the other scripts (workers).
  std::optional<std::string> main_key;
  for (const auto& e : entries)
    if (e.key == "/index.html") main_key = main_script_key(std::string(e.bytes.begin(), e.bytes.end()));
  std::vector<std::string> hashes;
  for (const auto& e : entries)
    if (main_key && e.key == *main_key && ends_with(e.key, ".js")) hashes.push_back(sha256_source(e.bytes));
  for (const auto& e : entries)
    if (ends_with(e.key, ".js") && !(main_key && e.key == *main_key))
      hashes.push_back(sha256_source(e.bytes));

  std::ostringstream out;
  out << "// Generated by tools/asset-pack. Do not edit.\n"
      << "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n"
      << "#include \"context/asset_table.h\"\n\n"
      << "namespace velmio_desktop {\nnamespace {\n\n";
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto packed = brotli(entries[i].bytes);
    sizes.push_back(packed.size());
    out << "// " << entries[i].key << ": " << entries[i].bytes.size() << " bytes\n";
    out << "const unsigned char kData" << i << "[] =\n";
    write_literal(out, packed.data(), packed.size());
    out << ";\n\n";
  }
  out << "constexpr AssetRecord kFiles[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "    {";
    write_literal(out, entries[i].key);
    out << ", kData" << i << ", " << sizes[i] << "},\n";
  }
  out << "};\n\n";
  if (!hashes.empty()) {
    out << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : hashes) out << "    \"" << h << "\",\n";
    out << "};\n\n";
  }
  const bool any_page =
      std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return ends_with(e.key, ".html"); });
  if (any_page) {
    out << "constexpr PageHashesRecord kPageHashes[] = {\n";
    for (const auto& e : entries)
      if (ends_with(e.key, ".html")) {
        out << "    {";
        write_literal(out, e.key);
        out << ", {}},\n";
      }
    out << "};\n\n";
  }
  out << "}  // namespace\n\n";
  out << "extern const AssetTable " << symbol << ";\n";
  out << "const AssetTable " << symbol << "{kFiles, " << (hashes.empty() ? "{}" : "kScriptHashes") << ", "
      << (any_page ? "kPageHashes" : "std::span<const PageHashesRecord>{}") << "};\n\n";
  out << "}  // namespace velmio_desktop\n";

  fs::create_directories(out_path.parent_path().empty() ? fs::path(".") : out_path.parent_path());
  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + tmp.string());
    const std::string text = out.str();
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!file) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: asset-pack <dist-dir> <out.cpp> [symbol]\n";
    return 2;
  }
  try {
    return run(argv[1], argv[2], argc == 4 ? argv[3] : "kEmbeddedAssets");
  } catch (const std::exception& e) {
    std::cerr << "asset-pack: " << e.what() << "\n";
    return 1;
  }
}
