// The desktop side of the file and clipboard commands on GTK3 and GIO.
// Clipboard reads use the asynchronous gtk_clipboard_request_* calls, never
// the gtk_clipboard_wait_* ones (they spin a nested main loop inside a
// command).
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "clipboard/file_uri.h"
#include "file_actions/file_platform.h"

namespace velmio_desktop {
namespace {

// Both names serve reading and writing: they are looked up among the offered targets and
// advertised when files are copied.
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeCopiedFiles = "x-special/gnome-copied-files";

// The clipboard of the display GTK was started on, or nothing without one.
GtkClipboard* system_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

// Interned atoms are unique per name, so comparing the atom values is enough and no strings are
// fetched.
bool has_target(GdkAtom* atoms, gint n, const char* name) {
  GdkAtom wanted = gdk_atom_intern_static_string(name);
  for (gint i = 0; i < n; ++i)
    if (atoms[i] == wanted) return true;
  return false;
}

// Carries the caller's callback through a chain of GTK requests. It is allocated with new and
// passed as user data, and finish deletes it, so every path must call finish exactly once and must
// not touch the object afterwards.
template <typename T>
struct Pending {
  std::function<void(ClipboardRead<T>)> done;
  void finish(ClipboardOutcome outcome, std::optional<T> value = std::nullopt) {
    done(ClipboardRead<T>{outcome, std::move(value)});
    delete this;
  }
};
using PendingText = Pending<std::string>;
using PendingFiles = Pending<std::vector<std::string>>;

struct FileListData {
  std::vector<std::string> uris;
};

// Produces the bytes when a program asks for them; info is the number given in the target table of
// write_clipboard_files. For URIs a and b, 0 yields "a\r\nb\r\n" and 1 yields "copy\na\nb", with
// no line break at the end.
void provide_file_list(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer user_data) {
  auto* data = static_cast<FileListData*>(user_data);
  std::string text;
  if (info == 0) {
    for (const auto& uri : data->uris) text += uri + "\r\n";
  } else {
    text = "copy";
    for (const auto& uri : data->uris) text += "\n" + uri;
  }
  // The 8 is the unit size in bits, so the length counts bytes.
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

// GTK calls this when the content is replaced (by us or another program)
// or the clipboard is cleared.
void drop_file_list(GtkClipboard*, gpointer user_data) { delete static_cast<FileListData*>(user_data); }

// The clipboard's text, whole: gtk_clipboard_set_text stops at a NUL.
void provide_text(GtkClipboard*, GtkSelectionData* selection, guint, gpointer user_data) {
  // The string belongs to the clipboard and may be requested many times, so it is only read here;
  // drop_text frees it.
  const auto* text = static_cast<const std::string*>(user_data);
  GdkAtom target = gtk_selection_data_get_target(selection);
  if (target == gdk_atom_intern_static_string("UTF8_STRING") ||
      target == gdk_atom_intern_static_string("text/plain;charset=utf-8")) {
    gtk_selection_data_set(selection, target, 8, reinterpret_cast<const guchar*>(text->data()),
                           static_cast<gint>(text->size()));
    return;
  }
  // The older text forms are converted by GTK.
  gtk_selection_data_set_text(selection, text->data(), static_cast<gint>(text->size()));
}

void drop_text(GtkClipboard*, gpointer user_data) { delete static_cast<std::string*>(user_data); }

// Holds no data of its own: state lives in the GTK clipboard or in the Pending object of a running
// request. Reads answer through their callback, while writes return their outcome directly.
class GtkFilePlatform : public FilePlatform {
 public:
  // Works in two steps, first asking which targets are offered and then requesting the text. Ok
  // without a value means no text is offered, Failed means text was offered but not delivered, and
  // Unavailable means there is no display.
  void read_clipboard_text(std::function<void(ClipboardRead<std::string>)> done) override {
    GtkClipboard* clipboard = system_clipboard();
    // Here the callback runs before this method returns, so callers can't count on it arriving
    // later.
    if (!clipboard) return done({ClipboardOutcome::Unavailable, std::nullopt});
    gtk_clipboard_request_targets(
        clipboard,
        [](GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer p) {
          auto* pending = static_cast<PendingText*>(p);
          if (!atoms || n <= 0 || !gtk_targets_include_text(atoms, n))
            return pending->finish(ClipboardOutcome::Ok);
          // Ownership of pending moves on to the inner callback, so the outer one must not finish
          // it as well.
          gtk_clipboard_request_text(
              cb,
              [](GtkClipboard*, const gchar* text, gpointer q) {
                auto* pending = static_cast<PendingText*>(q);
                if (!text) return pending->finish(ClipboardOutcome::Failed);
                pending->finish(ClipboardOutcome::Ok, std::string(text));
              },
              pending);
        },
        new PendingText{std::move(done)});
  }

  // Follows the same two steps as the text read, but tries the URI list first and the GNOME format
  // only when that list is not offered. A failed URI request is reported as Failed and does not
  // fall back.
  void read_clipboard_files(std::function<void(ClipboardRead<std::vector<std::string>>)> done) override {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) return done({ClipboardOutcome::Unavailable, std::nullopt});
    gtk_clipboard_request_targets(
        clipboard,
        [](GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer p) {
          auto* pending = static_cast<PendingFiles*>(p);
          if (atoms && n > 0 && has_target(atoms, n, kUriList)) {
            gtk_clipboard_request_uris(
                cb,
                [](GtkClipboard*, gchar** uris, gpointer q) {
                  auto* pending = static_cast<PendingFiles*>(q);
                  if (!uris) return pending->finish(ClipboardOutcome::Failed);
                  std::vector<std::string> list;
                  // The array ends with a null pointer and belongs to GTK, so each URI is copied.
                  for (gchar** u = uris; *u; ++u) list.emplace_back(*u);
                  pending->finish(ClipboardOutcome::Ok, std::move(list));
                },
                pending);
            return;
          }
          if (atoms && n > 0 && has_target(atoms, n, kGnomeCopiedFiles)) {
            gtk_clipboard_request_contents(
                cb, gdk_atom_intern_static_string(kGnomeCopiedFiles),
                [](GtkClipboard*, GtkSelectionData* selection, gpointer q) {
                  auto* pending = static_cast<PendingFiles*>(q);
                  // A negative length marks a failed retrieval. Zero is a valid empty answer and
                  // still goes to the parser.
                  gint length = selection ? gtk_selection_data_get_length(selection) : -1;
                  if (length < 0) return pending->finish(ClipboardOutcome::Failed);
                  const guchar* raw = gtk_selection_data_get_data(selection);
                  std::string_view text(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));
                  pending->finish(ClipboardOutcome::Ok, parse_gnome_copied_files(text));
                },
                pending);
            return;
          }
          // Neither format is offered, or no targets came back: Ok without a value, as distinct
          // from an empty list.
          pending->finish(ClipboardOutcome::Ok);
        },
        new PendingFiles{std::move(done)});
  }

  ClipboardOutcome write_clipboard_text(const std::string& text) override {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) return ClipboardOutcome::Unavailable;
    // GTK supplies the list of text targets, which is flattened into the table that the clipboard
    // call expects. The table has its own storage, so the list can be released at once.
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    // Content is delivered on request, possibly long after this call returns, so the clipboard
    // needs its own copy of the text.
    auto copy = std::make_unique<std::string>(text);
    bool ok = gtk_clipboard_set_with_data(clipboard, targets, static_cast<guint>(count), provide_text,
                                          drop_text, copy.get());
    gtk_target_table_free(targets, count);
    // On failure GTK ignores the callbacks it was given, so drop_text won't run and the unique_ptr
    // frees the copy.
    if (!ok) return ClipboardOutcome::Failed;
    (void)copy.release();  // owned by the clipboard until drop_text
    // Clipboard managers may keep the text after the program quits.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    return ClipboardOutcome::Ok;
  }

  ClipboardOutcome write_clipboard_files(const std::vector<std::filesystem::path>& files) override {
    GtkClipboard* clipboard = system_clipboard();
    if (!clipboard) return ClipboardOutcome::Unavailable;
    auto data = std::make_unique<FileListData>();
    // URIs are built before the clipboard is touched, so one path that can't be converted, such as
    // a relative one, fails the whole call and leaves the previous content in place.
    for (const auto& file : files) {
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      if (!uri) return ClipboardOutcome::Failed;
      data->uris.emplace_back(uri);
      g_free(uri);
    }
    // The last number of each entry arrives as info in provide_file_list and must match the format
    // chosen there.
    static const GtkTargetEntry targets[] = {
        {const_cast<gchar*>(kUriList), 0, 0},
        {const_cast<gchar*>(kGnomeCopiedFiles), 0, 1},
    };
    if (!gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), provide_file_list,
                                     drop_file_list, data.get()))
      return ClipboardOutcome::Failed;
    (void)data.release();  // owned by the clipboard until drop_file_list
    return ClipboardOutcome::Ok;
  }

  // Collects up to two opinions: first the type GIO reports for the file itself, then the one
  // guessed from its name. They may be equal or disagree, and both are kept. A file that can't be
  // queried still gets the guess by name.
  std::vector<std::string> content_types(const std::filesystem::path& file) override {
    std::vector<std::string> types;
    GFile* gfile = g_file_new_for_path(file.c_str());
    GFileInfo* info = g_file_query_info(gfile, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE,
                                        nullptr, nullptr);
    if (info) {
      if (const char* type = g_file_info_get_content_type(info)) types.emplace_back(type);
      g_object_unref(info);
    }
    g_object_unref(gfile);
    std::string name = file.filename().string();
    // With no data passed, the guess rests on the name alone.
    gchar* by_name = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
    if (by_name) {
      types.emplace_back(by_name);
      g_free(by_name);
    }
    return types;
  }
};

}  // namespace

// Creates the platform object on first use and returns the same shared instance afterwards;
// call_once keeps simultaneous first calls from creating two.
std::shared_ptr<FilePlatform> desktop_file_platform() {
  static std::once_flag once;
  static std::shared_ptr<FilePlatform> platform;
  std::call_once(once, [] { platform = std::make_shared<GtkFilePlatform>(); });
  return platform;
}

}  // namespace velmio_desktop
