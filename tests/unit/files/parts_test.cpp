// A large download stored in pieces: appended at offsets into one temporary
// file, moved into place whole, or thrown away.
#include <string>

#include "file_actions/downloaded_files.h"
#include "test_support.h"

namespace velmio_desktop {
namespace {
using namespace velmio_desktop::testing;
namespace fs = std::filesystem;

// Exercises a large download that arrives in pieces: append writes a body at the offset named in a
// header, part_size asks how far the temporary file reaches, finish moves it into place under a
// name, and read fetches the stored copy back. The calls share the fixture's data directory, so a
// test builds its state by their order: pieces first, then finish or discard. Several refusal
// tests then look at the part or at the stored copy to see what the refusal left behind.
class PartsTest : public ::testing::Test, public AppFixture {
 protected:
  fw::Reply append(std::uint64_t offset, const std::string& piece, const std::string& file = "f") {
    fw::Headers h;
    h.set("x-velmio-user", "u");
    h.set("x-velmio-file", file);
    h.set("x-velmio-offset", std::to_string(offset));
    return append_downloaded_part(app, fw::Body(bytes_of(piece)), h);
  }
  // A missing part reads as 0 and not as an error, so the tests use 0 to show that a part is gone.
  std::uint64_t part_size() { return json_of(downloaded_part_size(app, "u", "f")).get<std::uint64_t>(); }
  fw::Reply finish(const std::string& name, std::uint64_t size) {
    return finish_downloaded_part(app, "u", "f", name, size);
  }
  fw::Reply read(std::uint64_t start, std::uint64_t end) {
    return read_downloaded_file(app, "u", "f", start, end);
  }
  std::vector<fs::path> temps() { return temp_files_below(file_dir("u", "f")); }
};

TEST_F(PartsTest, PiecesBecomeTheCopyOnlyWhenFinished) {
  // The reply to an append is the part's new length, which is also the offset for the next piece:
  // 6 after the first, then 6 + 5 = 11.
  EXPECT_EQ(json_of(append(0, "hello ")), 6);
  EXPECT_EQ(json_of(append(6, "world")), 11);
  EXPECT_FALSE(cached_file_exists(app, "u", "f"));
  ASSERT_EQ(temps().size(), 1u);
  EXPECT_EQ(mode_of(temps()[0]), 0600u);
  EXPECT_EQ(part_size(), 11u);

  ASSERT_EQ(error_of(finish("文件.txt", 11)), "");
  EXPECT_EQ(bytes_text(read(0, 11)), "hello world");
  EXPECT_EQ(read_file(file_dir("u", "f") / "filename"), "文件.txt");
  EXPECT_EQ(mode_of(file_dir("u", "f") / "content" / "文件.txt"), 0600u);
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(part_size(), 0u);
}

TEST_F(PartsTest, ResumingRewritesFromTheOffsetAndDropsWhatLayBeyond) {
  append(0, "aaaa");
  append(4, "bbbb");
  append(8, "cc");  // a piece cut short
  // The page resumes at the last whole piece it knows was written.
  EXPECT_EQ(json_of(append(8, "cccc")), 12);
  // Going back to offset 4 in a part of 12 bytes cuts it there before writing: 4 kept + 4 new = 8,
  // and the old "cccc" is gone. Without the cut the length would stay 12 and the finish with size
  // 8 would be refused.
  EXPECT_EQ(json_of(append(4, "BBBB")), 8);
  ASSERT_EQ(error_of(finish("a.bin", 8)), "");
  EXPECT_EQ(bytes_text(read(0, 8)), "aaaaBBBB");
}

TEST_F(PartsTest, AGapOrAMissingPartIsRefused) {
  // With no part yet the only offset that fits is 0.
  EXPECT_EQ(error_of(append(4, "x")), "文件写入位置无效");
  append(0, "abc");
  // The part holds bytes 0 to 2, so writing at 4 would leave byte 3 as a hole.
  EXPECT_EQ(error_of(append(4, "x")), "文件写入位置无效");
  EXPECT_EQ(part_size(), 3u);
  fw::Headers h;
  h.set("x-velmio-user", "u");
  h.set("x-velmio-file", "f");
  // The last value is 2^64, one more than std::uint64_t can hold; a parser that wrapped round
  // would read it as 0 and start the part afresh.
  for (const char* bad : {"", "-1", "1e3", "0x10", "18446744073709551616"}) {
    h.set("x-velmio-offset", bad);
    EXPECT_EQ(error_of(append_downloaded_part(app, fw::Body(bytes_of("x")), h)), "文件写入位置无效") << bad;
  }
}

TEST_F(PartsTest, OffsetZeroStartsAfreshAndLeavesTheStoredCopyAlone) {
  store_downloaded_file(app, fw::Body(bytes_of("old copy")), store_headers("u", "f", "a.bin"));
  append(0, "first try");
  // A length of 3 and not 9 afterwards shows that the restart dropped "first try" and did not just
  // write over its first bytes.
  append(0, "new");
  EXPECT_EQ(temps().size(), 1u);
  EXPECT_EQ(part_size(), 3u);
  EXPECT_EQ(bytes_text(read(0, 8)), "old copy");
  ASSERT_EQ(error_of(finish("b.bin", 3)), "");
  EXPECT_EQ(bytes_text(read(0, 3)), "new");
  EXPECT_FALSE(fs::exists(file_dir("u", "f") / "content" / "a.bin"));
}

TEST_F(PartsTest, AFinishOfTheWrongSizeDeletesThePartAndKeepsTheOldCopy) {
  store_downloaded_file(app, fw::Body(bytes_of("old")), store_headers("u", "f", "a.bin"));
  append(0, "12345");
  EXPECT_EQ(error_of(finish("a.bin", 6)), "文件保存失败，请重试");
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(bytes_text(read(0, 3)), "old");
  // The size is right this time, but the failed finish has already deleted the part, so the pieces
  // must be appended again from offset 0.
  EXPECT_EQ(error_of(finish("a.bin", 5)), "文件保存失败，请重试");
}

TEST_F(PartsTest, ABadNameIsRefusedBeforeAnythingMoves) {
  append(0, "x");
  EXPECT_EQ(error_of(finish("aux.log", 1)), "文件名无效，无法复制此文件");
  // Unlike a wrong size, a bad name leaves the part in place with its one byte.
  EXPECT_EQ(part_size(), 1u);
}

TEST_F(PartsTest, DiscardRemovesOnlyThePart) {
  store_downloaded_file(app, fw::Body(bytes_of("kept")), store_headers("u", "f", "a.bin"));
  append(0, "partial");
  append(0, "other file", "g");
  ASSERT_EQ(error_of(discard_downloaded_part(app, "u", "f")), "");
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(bytes_text(read(0, 4)), "kept");
  EXPECT_EQ(json_of(downloaded_part_size(app, "u", "g")), 10);
  // Discarding when no part is left counts as success, so the call can be repeated.
  EXPECT_EQ(error_of(discard_downloaded_part(app, "u", "f")), "");
}

TEST_F(PartsTest, AStoredCopyWithATemporaryLookingNameIsNotTakenForThePart) {
  store_downloaded_file(app, fw::Body(bytes_of("copy")), store_headers("u", "f", ".tmpabc123"));
  // The stored copy lies in the content directory under a name shaped like a temporary one. A
  // lookup by name pattern alone would report 4 bytes here, and the discard below would delete the
  // copy.
  EXPECT_EQ(part_size(), 0u);
  append(0, "p");
  discard_downloaded_part(app, "u", "f");
  EXPECT_EQ(bytes_text(read(0, 4)), "copy");
}

TEST_F(PartsTest, HeaderAndIdProblems) {
  fw::Headers h;
  h.set("x-velmio-user", "u");
  h.set("x-velmio-file", "f");
  EXPECT_EQ(error_of(append_downloaded_part(app, fw::Body(bytes_of("x")), h)), "缺少文件信息");
  h.set("x-velmio-offset", "0");
  EXPECT_EQ(error_of(append_downloaded_part(app, fw::Body(fw::Json::object()), h)), "文件数据无效");
  h.set("x-velmio-file", "../f");
  EXPECT_EQ(error_of(append_downloaded_part(app, fw::Body(bytes_of("x")), h)), "文件标识无效");
  EXPECT_EQ(error_of(downloaded_part_size(app, "u", "a b")), "文件标识无效");
  EXPECT_EQ(error_of(finish_downloaded_part(app, "u", "", "a.bin", 0)), "文件标识无效");
}

TEST_F(PartsTest, LeftoversOfAKilledRunAreRemovedAtStart) {
  append(0, "half");
  // Stands for the next program start. The 4 bytes of "half" would have made offset 4 valid; once
  // they are removed, the download has to begin again at 0.
  remove_store_leftovers(app.data_dir);
  EXPECT_EQ(part_size(), 0u);
  EXPECT_EQ(error_of(append(4, "x")), "文件写入位置无效");
}

}  // namespace
}  // namespace velmio_desktop
