/*
 * Checks how AssetSet looks up and decodes Brotli-compressed records, and how fw::serve_asset
 * turns a request path into a status, body, MIME type and policy. The FixtureServing tests use a
 * fixture table whose source files are on disk, several AssetSet tests build tables in memory, and
 * the last test walks the embedded table. A path is decoded and normalised, tried as a key, then
 * tried through page fallbacks that end at the index page. RecordingProvider makes the keys of
 * that search visible. Expected script hashes are computed here from decoded bytes and compared
 * with the sources in the policy.
 */
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "context/app_context.h"
#include "context/config.h"
#include "framework/assets.h"

namespace velmio_desktop {
// A const object at namespace scope has internal linkage by default, so extern is what lets this
// name refer to the table defined in another translation unit.
extern const AssetTable kFixtureAssets;
}

namespace {

using velmio_desktop::AssetRecord;
using velmio_desktop::AssetSet;
using velmio_desktop::kContentSecurityPolicy;

// Copies byte for byte without checking the encoding, so embedded zeros survive and comparisons
// stay exact.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A file that can't be opened fails the test but does not stop it: the function then returns an
// empty vector, and the caller's comparison runs against that.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a source expression as a content security policy writes it: the SHA-256 digest in Base64,
// inside single quotes. The hash covers the decoded bytes, because a browser hashes the script it
// receives and not the stored compressed stream.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  // A 32-byte digest encodes to 44 characters, and EVP_EncodeBlock also writes a terminating NUL,
  // so 64 leaves enough room. Its return value excludes the NUL, so the resize leaves exactly the
  // 44 characters.
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(n))));
  return "'sha256-" + b64 + "'";
}

// Produces one complete Brotli stream, the form in which the in-memory records below store their
// data.
std::vector<std::uint8_t> compress(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::vector<std::uint8_t> out(size);
  // The size variable goes in as the capacity of the buffer and comes out as the number of bytes
  // written, which is why the vector is cut to it afterwards.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// The directive of a policy by name, as "name src src ...", or "".
std::string directive(const std::string& policy, const std::string& name) {
  // Splits at the exact separator "; ". In "script-src 'self'; style-src x" the first part ends at
  // 17, so the next search starts at 19, past both separator characters.
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find("; ", start);
    std::string part = policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The space after the name keeps "script-src" from matching "script-src-elem". The equality
    // test covers a directive that has no sources.
    if (part == name || part.rfind(name + " ", 0) == 0) return part;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return "";
}

// Remembers every key the page scheme asks for.
class RecordingProvider : public fw::AssetProvider {
 public:
  // Holds a reference and does not own the provider, so the wrapped provider must outlive this
  // object.
  explicit RecordingProvider(const fw::AssetProvider& inner) : inner_(inner) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    // The key is copied into a string because the view may point into storage that is gone by the
    // time the test reads the log. Recording happens before the lookup, so keys that miss are
    // logged too.
    asked.emplace_back(key);
    return inner_.get(key);
  }
  std::vector<fw::CspHash> hashes(std::string_view page_key) const override {
    return inner_.hashes(page_key);
  }
  // Mutable because get() is const in the interface but still has to append here. Entries stay in
  // the order of the lookups; a test that serves several paths clears the list between them.
  mutable std::vector<std::string> asked;

 private:
  const fw::AssetProvider& inner_;
};

// GoogleTest makes a new fixture object for each test, so the set and the index text are built
// afresh and no state passes between tests.
class FixtureServing : public ::testing::Test {
 protected:
  AssetSet assets{velmio_desktop::kFixtureAssets};
  // Must be declared after the asset set: members are initialised in declaration order and this
  // initialiser reads from it. The dereference requires the fixture table to contain the index
  // page.
  std::string index = text(*assets.get("/index.html"));
  fw::AssetResponse serve(std::string_view path) {
    return fw::serve_asset(assets, kContentSecurityPolicy, path);
  }
};

// A path that matches no file is answered with the index page and status 200, not 404, so a page
// with client-side routes can be loaded at such a path. Query strings and fragments don't prevent
// this. The type follows the file served, so "/missing.js" comes back as text/html.
TEST_F(FixtureServing, PathsWithoutTheirOwnFileServeTheIndexPageWithThePolicy) {
  for (std::string_view path :
       {"/", "", "/index", "/index.html", "/assets/", "/assets", "/nope", "/user-avatars/99.jpg",
        "/index.html?velmio-notifications=1", "/?velmio-notifications=1", "/missing.js", "/x#frag"}) {
    SCOPED_TRACE(std::string(path));
    auto r = serve(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.mime_type, "text/html");
    EXPECT_EQ(text(r.body), index);
    ASSERT_TRUE(r.csp.has_value());
    EXPECT_THAT(*r.csp, ::testing::HasSubstr("default-src 'self'"));
  }
}

// These paths have no file of their own but do have a page: "/about" gains ".html", while "/guide"
// reaches the index page of its directory. They must be found before the root index page is used,
// and as HTML they carry a policy too.
TEST_F(FixtureServing, HtmlAndIndexFallbacksReachTheirPages) {
  const std::map<std::string, std::string> cases = {
      {"/about", "/about.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/guide/index", "/guide/index.html"},
  };
  for (const auto& [path, key] : cases) {
    SCOPED_TRACE(path);
    auto r = serve(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, *assets.get(key));
    EXPECT_EQ(r.mime_type, "text/html");
    EXPECT_TRUE(r.csp.has_value());
  }
}

// The policy accompanies HTML documents, so these four other types must come without one.
TEST_F(FixtureServing, NonHtmlFilesHaveTheirTypeAndNoPolicy) {
  struct Case {
    std::string path, file, type;
  };
  for (const auto& c : std::vector<Case>{{"/user-avatars/1.jpg", "user-avatars/1.jpg", "image/jpeg"},
                                         {"/assets/main-Fx1.js", "assets/main-Fx1.js", "text/javascript"},
                                         {"/assets/main-Fx2.css", "assets/main-Fx2.css", "text/css"},
                                         {"/notes.txt", "notes.txt", "text/plain"}}) {
    SCOPED_TRACE(c.path);
    auto r = serve(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.mime_type, c.type);
    // Compares with the source file on disk rather than with the asset set, so a table built from
    // wrong or stale data would fail here.
    EXPECT_EQ(r.body, read_file(std::string(VELMIO_SOURCE_DIR) + "/tests/unit/context/fixture/" + c.file));
    EXPECT_FALSE(r.csp.has_value());
  }
}

// Escapes are decoded before the lookup, with hex digits in either case: %2D and %2d are both "-",
// %2F is "/" and %61 is "a". The third path has no literal slash at all and still finds the file.
TEST_F(FixtureServing, PercentEscapesReachTheSameFile) {
  auto plain = serve("/assets/main-Fx1.js");
  for (std::string_view path : {"/assets/main%2DFx1.js", "/assets/main%2dFx1.js", "%2Fassets%2Fmain-Fx1.js",
                                "/%61ssets/main-Fx1.js"}) {
    SCOPED_TRACE(std::string(path));
    auto r = serve(path);
    EXPECT_EQ(r.body, plain.body);
    EXPECT_EQ(r.mime_type, "text/javascript");
  }
}

// FF can't occur in UTF-8, and C3 starts a two-byte sequence that the following "." does not
// continue, so each becomes one U+FFFD (EF BF BD). The bytes E8 88 9F between them are valid and
// stay one character.
TEST_F(FixtureServing, DecodedBytesThatAreNotUtf8BecomeReplacementCharacters) {
  RecordingProvider rec(assets);
  fw::serve_asset(rec, kContentSecurityPolicy, "/%FF%E8%88%9F%C3.txt");
  // Calling front() on an empty vector is undefined, so the test must stop here if nothing was
  // asked. The first key is the one to check, because later ones come from the fallbacks.
  ASSERT_FALSE(rec.asked.empty());
  EXPECT_EQ(rec.asked.front(), "/\xEF\xBF\xBD舟\xEF\xBF\xBD.txt");
  rec.asked.clear();
  fw::serve_asset(rec, kContentSecurityPolicy, "/%zz%4");  // not escapes: kept as they are
  EXPECT_EQ(rec.asked.front(), "/%zz%4");
}

// Decoding has to come before normalising: %2E must act as a dot segment and %5C as a backslash.
// Segments that climb above the root are dropped, so "/../../assets/main-Fx1.js" still means
// "/assets/main-Fx1.js".
TEST_F(FixtureServing, DotSegmentsBackslashesAndRepeatedSlashesAreNormalised) {
  auto js = serve("/assets/main-Fx1.js").body;
  for (std::string_view path :
       {"/assets/./main-Fx1.js", "/x/../assets/main-Fx1.js", "//assets//main-Fx1.js", "\\assets\\main-Fx1.js",
        "/assets/%2E/main-Fx1.js", "/../../assets/main-Fx1.js", "/assets/%5Cmain-Fx1.js"}) {
    SCOPED_TRACE(std::string(path));
    EXPECT_EQ(serve(path).body, js);
  }
}

// Looks at the keys that reach the provider and not just at the response, since the fallback to
// the index page would hide a key that was asked for in a bad form.
TEST_F(FixtureServing, OnlyNormalisedKeysAreEverAskedFor) {
  RecordingProvider rec(assets);
  for (std::string_view path :
       {"/../../etc/passwd", "/..%2F..%2Fetc/passwd", "/%2E%2E/%2e%2e/x", "\\..\\..\\x", "/a/./b/../../../c",
        "/./", "/..", "//", "/%00x", "/a//b///c/"}) {
    // Without this, keys of the previous path would be checked again and reported under the wrong
    // path.
    rec.asked.clear();
    auto r = fw::serve_asset(rec, kContentSecurityPolicy, path);
    EXPECT_EQ(r.status, 200) << path;
    for (const auto& key : rec.asked) {
      SCOPED_TRACE(std::string(path) + " -> " + key);
      ASSERT_FALSE(key.empty());
      EXPECT_EQ(key[0], '/');
      EXPECT_EQ(key.find("//"), std::string::npos);
      EXPECT_EQ(key.find('\\'), std::string::npos);
      EXPECT_EQ(key.find("/../"), std::string::npos);
      EXPECT_EQ(key.find("/./"), std::string::npos);
      // Covers a key that is exactly "/..", which has no closing slash for the "/../" search to
      // find. A name that merely begins with two dots, such as "/..x", is allowed.
      EXPECT_FALSE(key.starts_with("/..") && (key.size() == 3 || key[3] == '/'));
    }
  }
}

// The hashes are appended after the sources the policy already lists. The main script comes first
// although "/assets/a.worker-Fx3.js" sorts before "/assets/main-Fx1.js", so the order is not plain
// path order. The style and connect directives show that script hashes don't spill into others.
TEST_F(FixtureServing, PolicyCarriesTheScriptHashesMainScriptFirst) {
  auto r = serve("/");
  ASSERT_TRUE(r.csp);
  const std::string main = sha256_source(*assets.get("/assets/main-Fx1.js"));
  const std::string worker = sha256_source(*assets.get("/assets/a.worker-Fx3.js"));
  EXPECT_EQ(directive(*r.csp, "script-src"), "script-src 'self' data: " + main + " " + worker);
  EXPECT_EQ(directive(*r.csp, "style-src"), "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(directive(*r.csp, "connect-src"),
            "connect-src 'self' ipc: ipc://localhost http: https: ws: wss:");
  // Exact equality shows that the hashes go into script-src and not into this longer-named
  // directive.
  EXPECT_EQ(directive(*r.csp, "script-src-elem"), "script-src-elem 'self'");
}

// An empty policy string means no policy: the page is served as usual, but the optional stays
// unset and does not hold an empty string.
TEST_F(FixtureServing, WithoutAPolicyNoHeaderIsSent) {
  auto r = fw::serve_asset(assets, "", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.csp.has_value());
}

TEST(AssetSet, KeysAreFoundExactlyAndTheTableIsSorted) {
  AssetSet assets(velmio_desktop::kFixtureAssets);
  auto files = assets.files();
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const AssetRecord& a, const AssetRecord& b) { return a.key < b.key; }));
  // Compares addresses, so find() must return the record inside the table and not a copy or
  // another record with an equal key.
  for (const auto& f : files) EXPECT_EQ(assets.find(f.key), &f);
  // Near misses: no leading slash, other case, a shortened extension, a trailing space. The bare
  // "/" is absent as well, because the fallback to the index page belongs to serve_asset and not
  // to the set.
  for (std::string_view key : {"index.html", "/INDEX.HTML", "/index.htm", "/index.html ", "", "/"})
    EXPECT_FALSE(assets.get(key).has_value()) << key;
  // Swapping two neighbours of a sorted table is enough to break the order, and the constructor
  // must reject that by throwing.
  const std::vector<AssetRecord> unsorted = {files[1], files[0]};
  EXPECT_THROW(AssetSet(unsorted, {}, {}), std::invalid_argument);
}

// A damaged record behaves like a missing one: get() returns nothing, and serving its path falls
// through to the index page with status 200 and type text/html.
TEST(AssetSet, StreamsThatDoNotDecodeCountAsAbsent) {
  const std::string page = "<!doctype html><title>t</title>";
  auto good = compress(page);
  auto script = compress("console.log('a fairly long script body to compress');");
  // Cutting the last three bytes leaves a stream that starts well but doesn't finish. The next
  // case is the reverse: a finished stream followed by one extra byte, which also counts as a
  // failure.
  auto truncated = std::vector<std::uint8_t>(script.begin(), script.end() - 3);
  auto trailing = script;
  trailing.push_back(0x42);
  const std::vector<std::uint8_t> garbage = {0xff, 0xfe, 0x00, 0x13, 0x37, 0x99};
  // The records hold pointers into the vectors above, so those must stay alive and unchanged while
  // the set is in use. The keys are listed in ascending order because the constructor throws
  // otherwise.
  const std::vector<AssetRecord> records = {
      {"/garbage.js", garbage.data(), garbage.size()},
      {"/index.html", good.data(), good.size()},
      {"/trailing.js", trailing.data(), trailing.size()},
      {"/truncated.js", truncated.data(), truncated.size()},
  };
  AssetSet assets(records, {}, {});
  EXPECT_EQ(text(*assets.get("/index.html")), page);
  for (std::string_view key : {"/garbage.js", "/trailing.js", "/truncated.js"}) {
    SCOPED_TRACE(std::string(key));
    EXPECT_FALSE(assets.get(key).has_value());
    auto r = fw::serve_asset(assets, kContentSecurityPolicy, key);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(text(r.body), page);
    EXPECT_EQ(r.mime_type, "text/html");
  }
}

TEST(AssetSet, EveryGetDecodesAfresh) {
  AssetSet assets(velmio_desktop::kFixtureAssets);
  auto a = assets.get("/index.html");
  auto b = assets.get("/index.html");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Both results are still alive here, so different addresses prove two separate buffers; a caller
  // can change its copy without affecting another.
  EXPECT_NE(a->data(), b->data());
}

// The shared script hashes come first and the page's own follow. No records are needed, because
// the answer comes from the two hash collections passed to the constructor.
TEST(AssetSet, HashesAreTheScriptHashesPlusThePagesOwn) {
  std::vector<fw::CspHash> scripts = {{fw::CspHashKind::Script, "'sha256-A='"},
                                      {fw::CspHashKind::Script, "'sha256-B='"}};
  AssetSet::PageHashes pages;
  // An entry with an empty list and a page with no entry at all, "/other.html" below, give the
  // same result: just the shared hashes.
  pages["/index.html"] = {};
  pages["/inline.html"] = {{fw::CspHashKind::Script, "'sha256-C='"}};
  AssetSet assets(std::span<const AssetRecord>{}, scripts, pages);
  auto sources = [](const std::vector<fw::CspHash>& hs) {
    std::vector<std::string> out;
    for (const auto& h : hs) out.push_back(h.source);
    return out;
  };
  EXPECT_THAT(sources(assets.hashes("/index.html")), ::testing::ElementsAre("'sha256-A='", "'sha256-B='"));
  EXPECT_THAT(sources(assets.hashes("/inline.html")),
              ::testing::ElementsAre("'sha256-A='", "'sha256-B='", "'sha256-C='"));
  EXPECT_THAT(sources(assets.hashes("/other.html")), ::testing::ElementsAre("'sha256-A='", "'sha256-B='"));
}

// With no index page to fall back to, the search ends in an error. The message names the requested
// key without its outer slashes, so "/nope/" becomes "nope", while "/" is reported as
// "index.html". An error carries no policy.
TEST(ServeAsset, WithoutAnIndexPageTheAnswerIs500) {
  AssetSet empty(std::span<const AssetRecord>{}, {}, {});
  auto r = fw::serve_asset(empty, kContentSecurityPolicy, "/nope/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(text(r.body), "asset not found: nope");
  EXPECT_FALSE(r.csp.has_value());
  EXPECT_EQ(text(fw::serve_asset(empty, kContentSecurityPolicy, "/").body), "asset not found: index.html");
}

TEST(PolicyWithHashes, AddsScriptAndStyleHashesToTheirDirectives) {
  const std::vector<fw::CspHash> hashes = {{fw::CspHashKind::Script, "'sha256-S='"},
                                           {fw::CspHashKind::Style, "'sha256-T='"}};
  struct Case {
    std::string policy, expected;
  };
  // In turn: hashes go to the end of an existing directive; 'self' is added if the directive lacks
  // it; a missing directive is appended with 'self', leaving default-src unchanged; and extra
  // spaces and empty directives disappear when the policy is rewritten.
  for (const auto& c : std::vector<Case>{
           {"script-src 'self' data:; style-src 'self'",
            "script-src 'self' data: 'sha256-S='; style-src 'self' 'sha256-T='"},
           {"script-src data:", "script-src data: 'self' 'sha256-S='; style-src 'self' 'sha256-T='"},
           {"default-src 'self'",
            "default-src 'self'; script-src 'self' 'sha256-S='; style-src 'self' 'sha256-T='"},
           {"  script-src  'self' ;; img-src *  ",
            "script-src 'self' 'sha256-S='; img-src *; style-src 'self' 'sha256-T='"},
       }) {
    EXPECT_EQ(fw::policy_with_hashes(c.policy, hashes), c.expected) << c.policy;
  }
  // With no hashes to add, the policy comes back unchanged, with no directives appended.
  EXPECT_EQ(fw::policy_with_hashes(kContentSecurityPolicy, {}), kContentSecurityPolicy);
}

// The real table compiled into the program.
TEST(EmbeddedAssets, HoldTheFrontEndsBuildOutput) {
  AssetSet assets = velmio_desktop::embedded_assets();
  std::map<std::string, int> kinds;
  std::vector<std::string> js;
  for (const auto& f : assets.files()) {
    std::string key(f.key);
    ASSERT_TRUE(key.starts_with("/")) << key;
    auto body = assets.get(key);
    ASSERT_TRUE(body.has_value()) << key;
    // Decoding must reproduce the built file exactly. The key starts with a slash, so it can be
    // appended directly to the directory name.
    EXPECT_EQ(*body, read_file(std::string(VELMIO_WEB_DIST) + key)) << key;
    // For a key without a dot, rfind gives npos and adding 1 wraps to 0, so the whole key would be
    // counted as a kind and fail the comparison below.
    std::string ext = key.substr(key.rfind('.') + 1);
    ++kinds[ext];
    if (ext == "js") js.push_back(key);
  }
  EXPECT_EQ(assets.files().size(), 46u);
  // The 40 jpg files are the 31 user avatars and 9 group avatars checked next; with the other 6
  // files they make up the total of 46.
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"css", 1}, {"html", 1}, {"ico", 1}, {"jpg", 40}, {"js", 3}}));
  for (int n = 1; n <= 31; ++n) EXPECT_TRUE(assets.find("/user-avatars/" + std::to_string(n) + ".jpg")) << n;
  for (int n = 1; n <= 9; ++n) EXPECT_TRUE(assets.find("/group-avatars/" + std::to_string(n) + ".jpg")) << n;
  EXPECT_TRUE(assets.find("/favicon.ico"));

  // The page's own script hash first, then the workers' (the hashing and the MP3 worker) in path order.
  const std::string index = text(*assets.get("/index.html"));
  ASSERT_EQ(js.size(), 3u);
  std::sort(js.begin(), js.end());
  // The main script is recognised by its path appearing in the index page. File names in the build
  // output can change, so the test doesn't spell this one out.
  auto main = std::find_if(js.begin(), js.end(),
                           [&](const std::string& k) { return index.find(k) != std::string::npos; });
  ASSERT_NE(main, js.end());
  std::vector<std::string> scripts{*main};
  // The list is already sorted, so the remaining scripts keep path order, which the two checks on
  // worker names rely on.
  for (const auto& key : js)
    if (key != *main) scripts.push_back(key);
  EXPECT_TRUE(scripts[1].starts_with("/assets/blake3.worker-")) << scripts[1];
  EXPECT_TRUE(scripts[2].starts_with("/assets/mp3.worker-")) << scripts[2];
  // Checked with ASSERT because the loop below indexes the hashes by position.
  ASSERT_EQ(assets.script_hashes().size(), 3u);
  for (std::size_t i = 0; i < scripts.size(); ++i)
    EXPECT_EQ(assets.script_hashes()[i].source, sha256_source(*assets.get(scripts[i]))) << scripts[i];
  for (const auto& h : assets.script_hashes()) EXPECT_EQ(h.kind, fw::CspHashKind::Script);
  // The index page has an entry, but with no hashes of its own; at() would throw if the entry were
  // missing.
  ASSERT_EQ(assets.page_hashes().size(), 1u);
  EXPECT_TRUE(assets.page_hashes().at("/index.html").empty());

  auto r = fw::serve_asset(assets, kContentSecurityPolicy, "/index.html");
  ASSERT_TRUE(r.csp);
  EXPECT_EQ(directive(*r.csp, "script-src"), "script-src 'self' data: " + assets.script_hashes()[0].source +
                                                 " " + assets.script_hashes()[1].source + " " +
                                                 assets.script_hashes()[2].source);
  auto avatar = fw::serve_asset(assets, kContentSecurityPolicy, "/user-avatars/1.jpg");
  EXPECT_EQ(avatar.mime_type, "image/jpeg");
  EXPECT_FALSE(avatar.csp);
  auto icon = fw::serve_asset(assets, kContentSecurityPolicy, "/favicon.ico");
  EXPECT_EQ(icon.mime_type, "image/vnd.microsoft.icon");
  // User avatars end at 31, so 32 is the first number without a file and gets the index page.
  EXPECT_EQ(fw::serve_asset(assets, kContentSecurityPolicy, "/user-avatars/32.jpg").body,
            *assets.get("/index.html"));
}

}  // namespace
