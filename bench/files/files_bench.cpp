// store_downloaded_file of a 256 MiB body and its read-back in 4 MiB ranges
// (read_downloaded_file, and read_attachment_range for the same file taken
// from the clipboard), each against the floor: plain write, and pread into a
// reused buffer through one descriptor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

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
  fw::Headers headers;
  fs::path stored;
  Fixture() {
    const char* base = std::getenv("VELMIO_BENCH_DIR");
    std::string pattern = (fs::path(base ? base : "/tmp") / "velmio-files-bench-XXXXXX").string();
    root = mkdtemp(pattern.data());
    app.data_dir = root / "data";
    fw::Bytes bytes(kBodySize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    body = std::move(bytes);
    headers.set("x-velmio-user", "u1");
    headers.set("x-velmio-file", "f1");
    headers.set("x-velmio-filename", "big.bin");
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

void BM_StoreCommand(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto reply = velmio_desktop::store_downloaded_file(f.app, f.body, f.headers);
    if (!std::holds_alternative<fw::Json>(reply)) state.SkipWithError("store failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}

void BM_StoreFloor(benchmark::State& state) {
  auto& f = fixture();
  fs::path plain = f.root / "plain.bin";
  for (auto _ : state) {
    int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto& b = f.bytes();
    std::size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::write(fd, b.data() + done, b.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}

void BM_ReadDownloadedCommand(benchmark::State& state) {
  auto& f = fixture();
  (void)velmio_desktop::store_downloaded_file(f.app, f.body, f.headers);
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < kBodySize; at += kRange) {
      auto reply = velmio_desktop::read_downloaded_file(f.app, "u1", "f1", at, at + kRange);
      benchmark::DoNotOptimize(reply);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}

void BM_ReadAttachmentCommand(benchmark::State& state) {
  auto& f = fixture();
  (void)velmio_desktop::store_downloaded_file(f.app, f.body, f.headers);
  AttachmentHandles handles;
  auto registered = handles.register_entries({f.stored.string()});
  std::string handle = registered.value().at(0).handle;
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < kBodySize; at += kRange) {
      auto reply = handles.read_range(handle, at, at + kRange);
      benchmark::DoNotOptimize(reply);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}

void BM_ReadFloor(benchmark::State& state) {
  auto& f = fixture();
  (void)velmio_desktop::store_downloaded_file(f.app, f.body, f.headers);
  std::vector<std::uint8_t> buffer(kRange);
  for (auto _ : state) {
    int fd = ::open(f.stored.c_str(), O_RDONLY);
    for (std::uint64_t at = 0; at < kBodySize; at += kRange) {
      ssize_t n = ::pread(fd, buffer.data(), kRange, static_cast<off_t>(at));
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}

BENCHMARK(BM_StoreFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StoreCommand)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadDownloadedCommand)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadAttachmentCommand)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
