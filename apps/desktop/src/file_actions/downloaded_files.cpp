#include "file_actions/downloaded_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "file_actions/file_io.h"
#include "file_actions/file_names.h"
#include "framework/file_modes.h"

namespace velmio_desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotStored = "本地文件不存在，请重新下载";
constexpr std::string_view kMovedAway = "本地文件已移动或删除，请重新下载";
constexpr std::string_view kCannotOpen = "无法打开文件，请使用另存为后选择应用";
constexpr std::string_view kSaveFailed = "保存操作失败，请重试";

base::Error error(std::string_view text) { return base::err(std::string(text)); }

fs::path content_dir(const fs::path& dir) { return dir / "content"; }

// An id as its directory's name: every ':' written as '_', so ids that
// differ only there share one directory.
std::string id_dir_name(std::string_view id) {
  std::string name(id);
  std::replace(name.begin(), name.end(), ':', '_');
  return name;
}

// Whether none of the store's directories on the way down from the
// application-data directory is a link: a link planted anywhere in the
// store would lead reads and writes elsewhere.
bool store_dirs_have_no_link(const fs::path& base, std::initializer_list<std::string_view> parts) {
  fs::path at = base;
  for (auto part : parts) {
    at /= part;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT;
    // Anything else in the way fails later, with the step's own text.
    if (S_ISLNK(st.st_mode)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
  }
  return true;
}

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether `path` lies inside `root` (both as the file system resolves them;
// the last component of `path` need not exist).
bool lies_inside(const fs::path& path, const fs::path& root) {
  std::error_code ec1, ec2;
  fs::path parent = fs::canonical(path.parent_path(), ec1);
  fs::path top = fs::canonical(root, ec2);
  if (ec1 || ec2) return false;
  fs::path full = parent / path.filename();
  auto [r, p] = std::mismatch(top.begin(), top.end(), full.begin(), full.end());
  return r == top.end();
}

// ".tmp" and six letters or digits: the names of the store's temporary files.
bool is_temp_name(const std::string& name) {
  if (name.size() != 10 || name.rfind(".tmp", 0) != 0) return false;
  return std::all_of(name.begin() + 4, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The metadata headers of a write into the store: whose file, which file,
// and `detail`, the one that says what is written (its name, or where a
// part goes). Nothing when any is missing or not metadata_header text.
struct WriteHeaders {
  std::string user, file, detail;
};
std::optional<WriteHeaders> write_headers(const std::optional<std::string>& user_header,
                                          const std::optional<std::string>& file_header,
                                          const std::optional<std::string>& detail) {
  auto user = metadata_header(user_header);
  auto file = metadata_header(file_header);
  auto value = metadata_header(detail);
  if (!user || !file || !value) return std::nullopt;
  return WriteHeaders{std::move(*user), std::move(*file), std::move(*value)};
}

// Points the file's record at the copy just moved into place.
fw::Reply record_copy_name(const fs::path& dir, std::string_view name,
                           const base::Result<CachedCopy>& previous) {
  // The record is replaced whole too: a crash leaves the old name or the new.
  if (write_file_replacing(dir, "filename", bytes_of(name), 0600) != ReplaceStep::Done)
    return error("无法记录文件路径");
  // The copy under an earlier name is no longer reachable.
  if (previous && previous->name != name) ::unlink(previous->path.c_str());
  return fw::Json(nullptr);
}

}  // namespace

base::Result<fs::path> downloaded_file_dir(const fw::AppHandle& app, std::string_view user_id,
                                           std::string_view file_id) {
  // The ids are checked before they become path components: only letters,
  // digits, '-', ':' and '_' get through, so each is exactly one component.
  if (!valid_file_id(user_id) || !valid_file_id(file_id)) return error("文件标识无效");
  auto base = app.app_data_dir();
  if (!base) return error("无法访问文件目录");
  const std::string user = id_dir_name(user_id), file = id_dir_name(file_id);
  // Earlier versions kept the ':' of an id in its directory's name: such a
  // directory stays in use for as long as none of the new name exists.
  if (user != user_id || file != file_id) {
    struct stat st {};
    const fs::path current = *base / "attachments" / user / file;
    const fs::path earlier = *base / "attachments" / std::string(user_id) / std::string(file_id);
    if (::lstat(current.c_str(), &st) != 0 && errno == ENOENT && ::lstat(earlier.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && store_dirs_have_no_link(*base, {"attachments", user_id, file_id, "content"}))
      return earlier;
  }
  if (!store_dirs_have_no_link(*base, {"attachments", user, file, "content"}))
    return error("无法访问文件目录");
  return *base / "attachments" / user / file;
}

namespace {

// What a write into a file's store works on: the body's bytes and the file's
// directory, with its content/ folder made.
struct ContentTarget {
  const fw::Bytes* bytes;
  fs::path dir;
};
base::Result<ContentTarget> content_target(const fw::AppHandle& app, const fw::Body& body,
                                           const WriteHeaders& meta) {
  const auto* bytes = std::get_if<fw::Bytes>(&body);
  if (!bytes) return error("文件数据无效");
  auto dir = downloaded_file_dir(app, meta.user, meta.file);
  if (!dir) return base::err(dir.error());
  if (!make_private_dirs(content_dir(*dir))) return error("无法创建文件目录，请检查权限");
  return ContentTarget{bytes, std::move(*dir)};
}

}  // namespace

base::Result<CachedCopy> locate_cached_file(const fs::path& dir) {
  auto name = read_small_file(dir / "filename", 4096);
  if (!name || !base::utf8::is_valid(*name)) return error(kNotStored);
  if (auto valid = validate_file_name(*name); !valid) return base::err(valid.error());
  fs::path path = content_dir(dir) / *name;
  if (!regular_file_here(path)) return error(kMovedAway);
  return CachedCopy{std::move(*name), std::move(path)};
}

void remove_store_leftovers(const fs::path& app_data_dir) {
  // attachments/<user>/<file>/ and its content/ hold the temporary files
  // (".tmp" and six letters or digits) of record and content writes; a
  // killed store leaves them behind. The stored copy keeps its name even
  // when that name looks the same.
  auto remove_temps_in = [&](const fs::path& dir, const std::optional<std::string>& keep) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::string name = entry.path().filename().string();
      if (!is_temp_name(name) || name == keep) continue;
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(entry.path().c_str());
    }
  };
  std::error_code ec;
  for (const auto& user : fs::directory_iterator(app_data_dir / "attachments", ec)) {
    if (user.is_symlink(ec) || !user.is_directory(ec)) continue;
    for (const auto& file : fs::directory_iterator(user.path(), ec)) {
      if (file.is_symlink(ec) || !file.is_directory(ec)) continue;
      remove_temps_in(file.path(), std::nullopt);
      fs::path content = content_dir(file.path());
      if (!fs::is_symlink(content, ec) && fs::is_directory(content, ec))
        remove_temps_in(content, read_small_file(file.path() / "filename", 4096));
    }
  }
}

fw::Reply store_downloaded_file(fw::AppHandle& app, const fw::Body& body,
                                const std::optional<std::string>& user,
                                const std::optional<std::string>& file,
                                const std::optional<std::string>& filename) {
  auto meta = write_headers(user, file, filename);
  if (!meta) return error("缺少文件信息");
  auto name = percent_decode_utf8(meta->detail);
  if (!name) return error("文件名编码无效");
  if (auto valid = validate_file_name(*name); !valid) return base::err(valid.error());
  auto target = content_target(app, body, *meta);
  if (!target) return base::err(target.error());
  auto previous = locate_cached_file(target->dir);

  switch (write_file_replacing(content_dir(target->dir), *name, *target->bytes, 0600)) {
    case ReplaceStep::Done:
      break;
    case ReplaceStep::Create:
      return error("无法创建文件，请检查磁盘空间");
    case ReplaceStep::Write:
      return error("文件保存失败，请检查磁盘空间");
    case ReplaceStep::Rename:
      return error("文件保存失败，请检查权限");
  }
  return record_copy_name(target->dir, *name, previous);
}

namespace {

constexpr std::string_view kPartOffset = "文件写入位置无效";
constexpr std::string_view kPartFailed = "文件保存失败，请重试";

// The unfinished parts in a file's content/ folder: every temporary file but
// a stored copy that happens to carry such a name. Commands run one at a
// time and every other write removes its temporary file before it answers,
// so between commands the only temporary file there is the part.
std::vector<fs::path> downloaded_parts(const fs::path& dir) {
  std::vector<fs::path> parts;
  auto stored = read_small_file(dir / "filename", 4096);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(content_dir(dir), ec)) {
    std::string name = entry.path().filename().string();
    if (is_temp_name(name) && name != stored && regular_file_here(entry.path()))
      parts.push_back(entry.path());
  }
  return parts;
}

void remove_parts(const fs::path& dir) {
  for (const auto& part : downloaded_parts(dir)) ::unlink(part.c_str());
}

std::optional<std::uint64_t> decimal_u64(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t piece = std::min<std::size_t>(data.size() - done, std::size_t{1} << 30);
    ssize_t n = ::pwrite(fd, data.data() + done, piece, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `data` at `offset` of the part, cutting off whatever lay beyond.
bool write_part_at(const fs::path& part, std::uint64_t offset, std::span<const std::uint8_t> data) {
  UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  bool ok = ::ftruncate(fd.get(), static_cast<off_t>(offset)) == 0 && write_all_at(fd.get(), offset, data);
  return fd.reset() && ok;
}

std::optional<std::uint64_t> part_size(const fs::path& part) {
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

fw::Reply append_downloaded_part(fw::AppHandle& app, const fw::Body& body,
                                 const std::optional<std::string>& user,
                                 const std::optional<std::string>& file,
                                 const std::optional<std::string>& offset_header) {
  auto meta = write_headers(user, file, offset_header);
  if (!meta) return error("缺少文件信息");
  auto offset = decimal_u64(meta->detail);
  if (!offset) return error(kPartOffset);
  auto target = content_target(app, body, *meta);
  if (!target) return base::err(target.error());
  const fw::Bytes& bytes = *target->bytes;

  fs::path part;
  if (*offset == 0) {
    remove_parts(target->dir);
    auto temp = create_temp_file(content_dir(target->dir), ".tmp", 0600);
    if (!temp) return error("无法创建文件，请检查磁盘空间");
    part = temp->path;
  } else {
    auto parts = downloaded_parts(target->dir);
    auto size = parts.size() == 1 ? part_size(parts[0]) : std::nullopt;
    // A piece may be written again, never after a gap.
    if (!size || *size < *offset) return error(kPartOffset);
    part = parts[0];
  }
  if (!write_part_at(part, *offset, bytes)) {
    ::unlink(part.c_str());
    return error("文件保存失败，请检查磁盘空间");
  }
  return fw::Json(*offset + bytes.size());
}

fw::Reply downloaded_part_size(fw::AppHandle& app, std::string_view user_id, std::string_view file_id) {
  auto dir = downloaded_file_dir(app, user_id, file_id);
  if (!dir) return base::err(dir.error());
  auto parts = downloaded_parts(*dir);
  auto size = parts.size() == 1 ? part_size(parts[0]) : std::nullopt;
  return fw::Json(size.value_or(0));
}

fw::Reply finish_downloaded_part(fw::AppHandle& app, std::string_view user_id, std::string_view file_id,
                                 std::string_view name, std::uint64_t size) {
  if (auto valid = validate_file_name(name); !valid) return base::err(valid.error());
  auto dir = downloaded_file_dir(app, user_id, file_id);
  if (!dir) return base::err(dir.error());
  auto parts = downloaded_parts(*dir);
  if (parts.size() != 1 || part_size(parts[0]) != size) {
    remove_parts(*dir);
    return error(kPartFailed);
  }
  auto previous = locate_cached_file(*dir);
  fs::path target = content_dir(*dir) / std::string(name);
  if (::rename(parts[0].c_str(), target.c_str()) != 0) {
    ::unlink(parts[0].c_str());
    return error("文件保存失败，请检查权限");
  }
  return record_copy_name(*dir, name, previous);
}

fw::Reply discard_downloaded_part(fw::AppHandle& app, std::string_view user_id, std::string_view file_id) {
  auto dir = downloaded_file_dir(app, user_id, file_id);
  if (!dir) return base::err(dir.error());
  remove_parts(*dir);
  return fw::Json(nullptr);
}

bool cached_file_exists(fw::AppHandle& app, std::string_view user_id, std::string_view file_id) {
  auto dir = downloaded_file_dir(app, user_id, file_id);
  return dir && locate_cached_file(*dir).ok();
}

fw::Reply read_downloaded_file(fw::AppHandle& app, std::string_view user_id, std::string_view file_id,
                               std::uint64_t start, std::uint64_t end) {
  auto dir = downloaded_file_dir(app, user_id, file_id);
  if (!dir) return base::err(dir.error());
  auto copy = locate_cached_file(*dir);
  if (!copy) return base::err(copy.error());
  // One descriptor for the examination and the read, so the bytes come from
  // the file that was checked.
  UniqueFd fd = open_for_reading(copy->path);
  if (!fd) return error("无法读取本地文件，请重新下载");
  auto facts = check_attachment_fd(fd.get());
  if (!facts) return base::err(facts.error());
  if (!read_range_allowed(start, end, facts->size)) return error("文件读取范围无效");
  // Filled by the read, so not zero-filled first.
  fw::Buffer out(static_cast<std::size_t>(end - start));
  if (!read_exact_at(fd.get(), start, {out.data(), out.size()})) return error("无法读取本地文件");
  return out;
}

fw::Reply open_downloaded_file(fw::AppHandle& app, FilePlatform& platform, std::string_view user_id,
                               std::string_view file_id) {
  auto dir = downloaded_file_dir(app, user_id, file_id);
  if (!dir) return base::err(dir.error());
  auto copy = locate_cached_file(*dir);
  if (!copy) return base::err(copy.error());
  // Opening with the default application must never run the content: a
  // program, script or desktop entry is refused (save it and pick an app).
  for (const auto& type : platform.content_types(copy->path))
    if (content_type_can_execute(type)) return error(kCannotOpen);
  if (auto opened = app.opener().open_path(copy->path); !opened) return error(kCannotOpen);
  return fw::Json(nullptr);
}

void reveal_downloaded_file(fw::AppHandle& app, std::string_view user_id, std::string_view file_id,
                            std::shared_ptr<fw::Responder> responder) {
  auto dir = downloaded_file_dir(app, user_id, file_id);
  if (!dir) return responder->resolve(base::err(dir.error()));
  std::optional<fs::path> target;
  if (auto text = read_small_file(*dir / "export.json")) {
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_string()) {
      fs::path saved(value.get<std::string>());
      if (saved.is_absolute() && regular_file_at(saved)) target = std::move(saved);
    }
  }
  if (!target) {
    auto copy = locate_cached_file(*dir);
    if (!copy) return responder->resolve(base::err(copy.error()));
    target = copy->path;
  }
  // Answered once the file manager or the folder's program took it, or
  // neither did.
  app.opener().reveal_item_in_dir(*target, [responder = std::move(responder)](const base::Status& shown) {
    if (!shown) return responder->resolve(error("无法打开文件所在目录"));
    responder->resolve(fw::Json(nullptr));
  });
}

namespace {

// Answers the save exactly once; a job that ends without answering (it threw,
// or the pool dropped it) answers with the text for an abnormal end.
class SaveAnswer {
 public:
  explicit SaveAnswer(std::shared_ptr<fw::Responder> responder) : responder_(std::move(responder)) {}
  SaveAnswer(const SaveAnswer&) = delete;
  SaveAnswer& operator=(const SaveAnswer&) = delete;
  ~SaveAnswer() {
    if (!responder_->answered()) responder_->resolve(error(kSaveFailed));
  }
  void resolve(fw::Reply reply) { responder_->resolve(std::move(reply)); }

 private:
  std::shared_ptr<fw::Responder> responder_;
};

// True when `chosen` names the stored copy itself, by whatever path.
bool is_same_file(const fs::path& chosen, const FileFacts& source, const fs::path& source_path) {
  struct stat st {};
  if (::stat(chosen.c_str(), &st) == 0) {
    FileFacts target = facts_of(st);
    if (target.same_file(source)) return true;
  }
  std::error_code ec1, ec2;
  fs::path a = fs::weakly_canonical(chosen, ec1), b = fs::weakly_canonical(source_path, ec2);
  return !ec1 && !ec2 && a == b;
}

fw::Reply copy_to_chosen_path(fw::AppHandle& app, const std::string& user_id, const std::string& file_id,
                              const fs::path& copy_path, const fs::path& chosen) {
  if (chosen.empty() || !chosen.is_absolute() || !chosen.has_filename()) return error("保存路径无效");
  auto base = app.app_data_dir();
  if (!base) return error("保存路径无效");
  constexpr std::string_view kCopyFailed = "文件保存失败，请检查磁盘空间和权限";
  UniqueFd src = open_for_reading(copy_path);
  if (!src) return error(kMovedAway);
  auto facts = check_attachment_fd(src.get());
  if (!facts) return error(kMovedAway);

  if (!is_same_file(chosen, *facts, copy_path)) {
    // Nothing inside the store is ever a save destination: not its records,
    // not another file's copy.
    if (lies_inside(chosen, *base / "attachments")) return error("保存路径无效");
    // Copy beside the target and rename over it: an existing file there is
    // replaced whole or not at all, and the stored copy is only ever read.
    fs::path target_dir = chosen.parent_path();
    auto temp = create_temp_file(target_dir, ".tmp", 0666);
    if (!temp) return error(kCopyFailed);
    // The saved file is the user's: the mode their own mask gives it.
    ::fchmod(temp->fd.get(), fw::user_file_mode());
    bool ok = copy_fd_contents(src.get(), temp->fd.get(), facts->size);
    ok = temp->fd.reset() && ok;
    if (!ok || ::rename(temp->path.c_str(), chosen.c_str()) != 0) {
      ::unlink(temp->path.c_str());
      return error(kCopyFailed);
    }
  }

  auto dir = downloaded_file_dir(app, user_id, file_id);
  if (!dir) return error("无法记录保存路径");
  std::string text = chosen.string();
  if (!base::utf8::is_valid(text)) return error("无法记录保存路径");
  if (write_file_replacing(*dir, "export.json", bytes_of(nlohmann::json(text).dump()), 0600) !=
      ReplaceStep::Done)
    return error("无法记录保存路径");
  return fw::Json(true);
}

}  // namespace

void save_downloaded_file(fw::AppHandle& app, std::string user_id, std::string file_id,
                          std::shared_ptr<fw::Responder> responder) {
  auto answer = std::make_shared<SaveAnswer>(std::move(responder));
  try {
    auto dir = downloaded_file_dir(app, user_id, file_id);
    if (!dir) return answer->resolve(base::err(dir.error()));
    auto copy = locate_cached_file(*dir);
    if (!copy) return answer->resolve(base::err(copy.error()));

    fw::AppHandle* handle = &app;
    app.run_on_ui_thread([handle, answer, user_id = std::move(user_id), file_id = std::move(file_id),
                          copy = std::move(*copy)]() mutable {
      fw::SaveDialogOptions options;
      options.default_name = copy.name;
      handle->dialogs().save_file(std::move(options), [handle, answer, user_id, file_id,
                                                       copy_path =
                                                           copy.path](std::optional<fs::path> chosen) {
        if (!chosen) return answer->resolve(fw::Json(false));
        handle->spawn_blocking([handle, answer, user_id, file_id, copy_path, chosen = std::move(*chosen)] {
          try {
            answer->resolve(copy_to_chosen_path(*handle, user_id, file_id, copy_path, chosen));
          } catch (const std::exception&) {
            answer->resolve(error(kSaveFailed));
          }
        });
      });
    });
  } catch (const std::exception&) {
    answer->resolve(error(kSaveFailed));
  }
}

}  // namespace velmio_desktop
