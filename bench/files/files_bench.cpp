// store_downloaded_file of a 256 MiB body and its read-back in 4 MiB ranges
// (read_downloaded_file, and read_attachment_range for the same file taken
// from the clipboard), each against the floor in alternated pairs: a new
// file written and renamed over the target, and pread into a reused buffer
// through one descriptor. Every run starts after an untimed sync, so that no
// side is timed writing back what the run before it left dirty.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "../pairs.h"
#include "clipboard/attachment_handles.h"
#include "file_actions/downloaded_files.h"
#include "framework/testing/fake_app.h"

namespace {
namespace fs = std::filesystem;
using velmio_desktop::AttachmentHandles;

constexpr std::size_t kBodySize = 256u << 20;
constexpr std::size_t kRange = 4u << 20;

struct Fixture {
  fs::path root;
  fw::testing::FakeApp app;
  fw::Body body;
  // The headers x-velmio-user, x-velmio-file and x-velmio-filename.
  std::optional<std::string> user = "u1", file = "f1", filename = "big.bin";
  fs::path stored;
  Fixture() {
    const char* base = std::getenv("VELMIO_BENCH_DIR");
    std::string pattern = (fs::path(base ? base : "/tmp") / "velmio-files-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    app.data_dir = root / "data";
    fw::Bytes bytes(kBodySize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    body = std::move(bytes);
    stored = app.data_dir / "attachments" / "u1" / "f1" / "content" / "big.bin";
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  const fw::Bytes& bytes() const { return std::get<fw::Bytes>(body); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The floor of a store: what the command does to the disk, by hand: a new
// file beside the target, one write, close, rename over the target.
void store_floor(Fixture& f) {
  fs::path temp = f.root / ".plain.tmp";
  fs::path target = f.root / "plain.bin";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const auto& b = f.bytes();
  std::size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) std::abort();
}

volatile std::size_t sink;

// Untimed before every run of either side: the page cache's dirty pages of the
// run before (256 MiB of the other side's writes) go to the disk first.
void settle() { ::sync(); }

}  // namespace

int main() {
  const int pairs = bench::env_int("PAIRS", 5);
  auto& f = fixture();
  const double mib = static_cast<double>(kBodySize) / (1 << 20);
  std::printf("alternated pairs: %d; ratio = command throughput / floor throughput\n", pairs);

  auto store = bench::run_pairs(pairs,
                                {settle,
                                 [&] {
                                   auto reply = velmio_desktop::store_downloaded_file(f.app, f.body, f.user,
                                                                                      f.file, f.filename);
                                   if (!std::holds_alternative<fw::Json>(reply)) std::abort();
                                 }},
                                {settle, [&] { store_floor(f); }});
  bench::print_pairs("store_downloaded_file, 256 MiB", store, mib, "MiB");

  (void)velmio_desktop::store_downloaded_file(f.app, f.body, f.user, f.file, f.filename);
  std::vector<std::uint8_t> buffer(kRange);
  bench::Side floor{
      settle, [&] {
        int fd = ::open(f.stored.c_str(), O_RDONLY);
        for (std::uint64_t at = 0; at < kBodySize; at += kRange)
          sink = static_cast<std::size_t>(::pread(fd, buffer.data(), kRange, static_cast<off_t>(at)));
        ::close(fd);
      }};
  auto downloaded = bench::run_pairs(
      pairs,
      {settle,
       [&] {
         for (std::uint64_t at = 0; at < kBodySize; at += kRange)
           sink = velmio_desktop::read_downloaded_file(f.app, "u1", "f1", at, at + kRange).index();
       }},
      floor);
  bench::print_pairs("read_downloaded_file, 4 MiB ranges", downloaded, mib, "MiB");

  AttachmentHandles handles;
  auto registered = handles.register_entries({f.stored.string()});
  std::string handle = registered.value().at(0).handle;
  auto attachment = bench::run_pairs(pairs,
                                     {settle,
                                      [&] {
                                        for (std::uint64_t at = 0; at < kBodySize; at += kRange)
                                          sink = handles.read_range(handle, at, at + kRange).index();
                                      }},
                                     floor);
  bench::print_pairs("read_attachment_range, 4 MiB ranges", attachment, mib, "MiB");
  return 0;
}
