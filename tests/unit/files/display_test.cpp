// The clipboard commands against the real X clipboard (run under Xvfb).
// Other X clients (xclip) put content on the clipboard and read ours.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <string>

#include "clipboard/clipboard.h"
#include "test_support.h"

namespace velmio_desktop {
namespace {
using namespace velmio_desktop::testing;
namespace fs = std::filesystem;

// Runs the main loop until `done` holds or 10 s pass.
template <typename Pred>
bool pump_until(Pred done) {
  // A steady clock, so a change of the system time neither shortens nor stretches the wait. The
  // condition is tested before the deadline, so one that already holds succeeds without a pass of
  // the loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The pass does not block, since a blocking one could sleep past the deadline when no event
    // arrives. The 1 ms pause comes only when there was nothing to dispatch.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Runs a command while the main loop keeps serving the clipboard; returns
// its standard output.
std::string run_serving(const std::vector<std::string>& argv) {
  // The pointers borrow from argv's strings, which outlive the spawn. The array must end with a
  // null pointer.
  std::vector<const char*> args;
  for (const auto& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* proc = g_subprocess_newv(args.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!proc) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return "";
  }
  struct Out {
    bool done = false;
    std::string text;
  } out;
  // The wait has to be asynchronous. When this process owns the clipboard, xclip gets its data
  // from our main loop, so a blocking wait would leave each side waiting for the other.
  g_subprocess_communicate_async(
      proc, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* o = static_cast<Out*>(p);
        GBytes* stdout_bytes = nullptr;
        if (g_subprocess_communicate_finish(G_SUBPROCESS(source), result, &stdout_bytes, nullptr, nullptr) &&
            stdout_bytes) {
          gsize size = 0;
          const char* data = static_cast<const char*>(g_bytes_get_data(stdout_bytes, &size));
          // GLib may give a null pointer for zero bytes, which must not reach assign.
          o->text.assign(data ? data : "", size);
          g_bytes_unref(stdout_bytes);
        }
        // Set on failure too, so the wait ends at once with empty text instead of running into the
        // timeout.
        o->done = true;
      },
      &out);
  EXPECT_TRUE(pump_until([&] { return out.done; }));
  g_object_unref(proc);
  return out.text;
}

// Hands `file`'s content to xclip as the clipboard's `type`; xclip keeps
// serving it in the background until another client takes the clipboard.
void seed_with_xclip(const std::string& type, const fs::path& file) {
  // Give up what an earlier test put on the clipboard first: it may offer the
  // same type, and the wait below would then end before xclip owns it.
  gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  const char* argv[] = {"xclip", "-selection", "clipboard", "-t", type.c_str(), "-i", file.c_str(), nullptr};
  GError* error = nullptr;
  // The xclip that stays in the background would otherwise inherit the test's own outputs and hold
  // them open after the run.
  GSubprocess* proc = g_subprocess_newv(
      argv, GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error);
  ASSERT_NE(proc, nullptr) << error->message;
  // This returns when the xclip started here exits; the one serving the clipboard lives on. It
  // says nothing of the exit status, so the wait for the type below is what shows that the content
  // is on offer.
  ASSERT_TRUE(g_subprocess_wait(proc, nullptr, nullptr));
  g_object_unref(proc);
  // Wait until the clipboard offers the type.
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  // Equal names give equal atoms, so the callback can compare them with ==.
  GdkAtom wanted = gdk_atom_intern(type.c_str(), FALSE);
  // Each pass asks for the types afresh, because the list may still be an old one until xclip owns
  // the clipboard. The inner wait covers one reply, the outer one the change of owner.
  ASSERT_TRUE(pump_until([&] {
    struct Check {
      bool answered = false, has = false;
      GdkAtom wanted;
    } check{false, false, wanted};
    gtk_clipboard_request_targets(
        clipboard,
        [](GtkClipboard*, GdkAtom* atoms, gint n, gpointer p) {
          auto* c = static_cast<Check*>(p);
          // A reply without types skips the loop and counts as not offered yet.
          for (gint i = 0; i < n; ++i) c->has = c->has || atoms[i] == c->wanted;
          c->answered = true;
        },
        &check);
    pump_until([&] { return check.answered; });
    return check.has;
  }));
}

class DisplayTest : public ::testing::Test, public AppFixture {
 protected:
  // Starts a command with a fresh responder and runs the main loop until it answers, since the
  // real clipboard replies through events. On a timeout it returns an error reply, so the caller's
  // checks fail with a text instead of reading an answer that never came.
  fw::Reply await(std::function<void(std::shared_ptr<fw::Responder>)> start) {
    auto responder = std::make_shared<RecordingResponder>();
    start(responder);
    EXPECT_TRUE(pump_until([&] { return responder->answered(); }));
    EXPECT_EQ(responder->answers, 1);
    return responder->answered() ? responder->reply() : fw::Reply(base::Error{"no answer"});
  }
  fw::Reply files() {
    return await([&](auto r) { clipboard_files(*platform, handles, r); });
  }
  fw::Reply text() {
    return await([&](auto r) { clipboard_text(*platform, r); });
  }

  std::shared_ptr<FilePlatform> platform = desktop_file_platform();
  // Each test gets its own fixture and so its own handles, which is why a test can expect the
  // first one to be "1".
  std::shared_ptr<AttachmentHandles> handles = std::make_shared<AttachmentHandles>();
};

TEST_F(DisplayTest, ACopiedFileComesBackThroughItsHandleByteForByte) {
  std::string content;
  // The cast keeps the low 8 bits: i = 36 gives 255 and i = 37 gives 262, stored as 6. As 7 is
  // odd, 256 steps in a row reach every byte value, including NUL and line ends that a text path
  // would damage.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 + 3);
  fw::Headers headers;
  headers.set("x-velmio-filename", "%E6%8A%A5%E5%91%8A.bin");  // 报告.bin
  ASSERT_EQ(error_of(copy_file_to_clipboard(app, *platform, fw::Body(bytes_of(content)), headers)), "");

  fw::Json list = json_of(files());
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "报告.bin");
  EXPECT_EQ(list[0]["size"], content.size());
  std::string handle = list[0]["handle"];
  std::string back;
  // 300000 bytes take five reads: four of 65536 and a last one of 37856, which the min cuts to the
  // file's end.
  for (std::uint64_t at = 0; at < content.size(); at += 65536) {
    std::uint64_t end = std::min<std::uint64_t>(content.size(), at + 65536);
    back += bytes_text(read_attachment_range(*handles, handle, at, end));
  }
  EXPECT_EQ(back, content);

  // Other applications see the same file, in both list formats.
  std::string uris = run_serving({"xclip", "-selection", "clipboard", "-o", "-t", "text/uri-list"});
  EXPECT_NE(uris.find("file://"), std::string::npos) << uris;
  // The list carries the name percent-encoded, while clipboard_files gave it decoded above.
  EXPECT_NE(uris.find("%E6%8A%A5%E5%91%8A.bin"), std::string::npos) << uris;
  std::string gnome =
      run_serving({"xclip", "-selection", "clipboard", "-o", "-t", "x-special/gnome-copied-files"});
  // The first line says "copy", so a file manager that pastes this leaves the staged file where it
  // is.
  EXPECT_TRUE(gnome.starts_with("copy\nfile://")) << gnome;
}

TEST_F(DisplayTest, TextRoundTripsThroughTheClipboard) {
  const std::string sample = "言舟 Velmio 🎉\nsecond line";
  ASSERT_EQ(error_of(copy_text_to_clipboard(*platform, sample)), "");
  EXPECT_EQ(json_of(text()), sample);
  EXPECT_EQ(run_serving({"xclip", "-selection", "clipboard", "-o"}), sample);
  // A text clipboard holds no file list.
  EXPECT_EQ(json_of(files()), fw::Json::array());
}

TEST_F(DisplayTest, TextFromAnotherApplicationIsRead) {
  fs::path source = scratch.path() / "text.txt";
  write_file(source, "from xclip 文本");
  seed_with_xclip("UTF8_STRING", source);
  EXPECT_EQ(json_of(text()), "from xclip 文本");
}

TEST_F(DisplayTest, AnImageOnTheClipboardReadsAsNoText) {
  fs::path image = scratch.path() / "pixel.png";
  // The PNG signature and 16 zero bytes make no whole image. That is enough, as the answer depends
  // on the type offered and not on the pixels.
  write_file(image, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0'));
  seed_with_xclip("image/png", image);
  EXPECT_EQ(json_of(text()), "");
  EXPECT_EQ(json_of(files()), fw::Json::array());
}

TEST_F(DisplayTest, AFileListFromOutsideGivesOneHandleAndRefusesTheFolder) {
  fs::path file = scratch.path() / "note one.txt";
  fs::path folder = scratch.path() / "a folder";
  write_file(file, "outside bytes");
  fs::create_directories(folder);
  // The URI needs an absolute path and writes the space in the name as %20, which the reader must
  // decode again. The caller owns the returned string.
  gchar* file_uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  fs::path list_file = scratch.path() / "list";
  write_file(list_file, std::string(file_uri) + "\r\n" + folder_uri + "\r\n");
  g_free(file_uri);
  g_free(folder_uri);
  seed_with_xclip("text/uri-list", list_file);

  fw::Json list = json_of(files());
  ASSERT_EQ(list.size(), 2u) << list.dump();
  // The refused folder keeps its place in the list with an empty handle, so the page can show the
  // reason beside its name.
  EXPECT_EQ(list[0]["handle"], "1");
  EXPECT_EQ(list[0]["name"], "note one.txt");
  EXPECT_EQ(list[1]["handle"], "");
  EXPECT_EQ(list[1]["name"], "a folder");
  EXPECT_EQ(list[1]["error"], "暂不支持发送文件夹，请先压缩为文件");
  EXPECT_EQ(bytes_text(read_attachment_range(*handles, "1", 0, 13)), "outside bytes");
}

TEST_F(DisplayTest, ANautilusStyleFileListIsRead) {
  fs::path file = scratch.path() / "g.txt";
  write_file(file, "gnome");
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  fs::path list_file = scratch.path() / "list";
  // No line end follows the URI, so the last line must count without one.
  write_file(list_file, std::string("copy\n") + uri);
  g_free(uri);
  seed_with_xclip("x-special/gnome-copied-files", list_file);
  fw::Json list = json_of(files());
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["name"], "g.txt");
}

}  // namespace
}  // namespace velmio_desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Unlike gtk_init, this returns when there is no display, so the run can say what is needed. It
  // exits with 1, so a run without a display counts as failed, not as skipped. GTK must be up
  // before the first test touches the clipboard.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
