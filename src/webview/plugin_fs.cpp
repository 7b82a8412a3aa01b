/*
 * File-system commands of the "fs" plugin. Each free function normalises the path, checks it
 * against a `PathScope` through `scoped_path`, then makes the POSIX call and reports any failure
 * as text naming the path. `FileHandle` and `LineReader` are open files kept in the app's
 * `Resources` state under an id, which later commands receive as "rid". `FsPlugin::init` registers
 * every command as "fs.<name>", reading the "path" or "rid" argument before the body runs. Each
 * writing command first asks `must_finish` whether it may still start.
 */
#include "webview/plugin_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "common/fd.h"
#include "common/os_error.h"
#include "common/try.h"
#include "common/utf8.h"
#include "webview/tasks.h"

namespace wv::fs_plugin {

namespace {

using nlohmann::json;

// Builds a message of the form "failed to open file /x: <error text>".
std::string failed(std::string_view what, std::string_view path, int error) {
  return std::string(what) + " " + std::string(path) + ": " + fd::error_text(error);
}

// `ms` turns a timespec into whole milliseconds plus seconds: 2 s and 1 500 000 ns gives 2000 + 1
// = 2001. `readonly` is true only when none of the owner, group or other write bits (0222) is set.
json stat_json(const struct stat& info, bool symlink) {
  auto ms = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 +
           std::floor(static_cast<double>(t.tv_nsec) / 1e6);
  };
  return json{{"isFile", S_ISREG(info.st_mode)},
              {"isDirectory", S_ISDIR(info.st_mode)},
              {"isSymlink", symlink},
              {"size", static_cast<std::uint64_t>(info.st_size)},
              {"mtime", ms(info.st_mtim)},
              {"atime", ms(info.st_atim)},
              {"readonly", (info.st_mode & 0222) == 0},
              {"mode", info.st_mode}};
}

}  // namespace

// The scope check runs on the normalised form, so ".." cannot climb past it. The normalised path
// is what the caller then works on, while the error message cites the path as given.
std::expected<std::string, std::string> scoped_path(const PathScope& scope, std::string_view path) {
  auto normalized = PV_TRY(normalize_path(path));
  if (!scope.is_allowed(normalized)) return std::unexpected("forbidden path: " + std::string(path));
  return normalized;
}

std::expected<Bytes, std::string> read_file(const PathScope& scope, std::string_view path) {
  auto target = PV_TRY(scoped_path(scope, path));
  const auto file = fd::open_file(target, O_RDONLY);
  if (!file) return std::unexpected(failed("failed to open file", path, file.error()));
  auto bytes = fd::read_all_bytes(file->get());
  if (!bytes) return std::unexpected(failed("failed to read file", path, bytes.error()));
  return std::move(*bytes);
}

// Bytes that are not valid UTF-8 are decoded lossily instead of failing the read.
std::expected<std::string, std::string> read_text_file(const PathScope& scope,
                                                       std::string_view path) {
  auto bytes = PV_TRY(read_file(scope, path));
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, std::string> write_file(const PathScope& scope, std::string_view path,
                                            const Bytes& data, bool append, bool create) {
  auto target = PV_TRY(scoped_path(scope, path));
  // Append and truncate exclude each other, and with `create` false a missing file fails to open.
  // For example, append false and create true give O_WRONLY | O_TRUNC | O_CREAT.
  int flags = O_WRONLY | (append ? O_APPEND : O_TRUNC) | (create ? O_CREAT : 0);
  const auto file = fd::open_file(target, flags, 0644);
  if (!file) return std::unexpected(failed("failed to open file", path, file.error()));
  if (auto written = fd::write_all(file->get(), data); !written)
    return std::unexpected(failed("failed to write file", path, written.error()));
  return {};
}

// `lstat` does not follow links, so a dangling symlink counts as existing. Any `lstat` failure,
// not only ENOENT, answers false rather than an error.
std::expected<bool, std::string> exists(const PathScope& scope, std::string_view path) {
  auto target = PV_TRY(scoped_path(scope, path));
  struct stat info {};
  return ::lstat(target.c_str(), &info) == 0;
}

// `lstat` tells whether the path itself is a link, then `stat` reports what it points to. A
// dangling link therefore fails at the second call.
std::expected<json, std::string> stat(const PathScope& scope, std::string_view path) {
  auto target = PV_TRY(scoped_path(scope, path));
  struct stat link {
  }, info{};
  if (::lstat(target.c_str(), &link) != 0)
    return std::unexpected(failed("failed to get metadata of", path, errno));
  bool symlink = S_ISLNK(link.st_mode);
  if (::stat(target.c_str(), &info) != 0)
    return std::unexpected(failed("failed to get metadata of", path, errno));
  return stat_json(info, symlink);
}

// Without `recursive`, an existing target (EEXIST) or a missing parent is an error.
std::expected<void, std::string> mkdir(const PathScope& scope, std::string_view path,
                                       bool recursive) {
  auto target = PV_TRY(scoped_path(scope, path));
  if (!recursive) {
    if (::mkdir(target.c_str(), 0755) != 0)
      return std::unexpected(failed("failed to create directory", path, errno));
    return {};
  }
  // Every missing ancestor is made in turn; each one lies on the path the scope admitted.
  std::string partial;
  // `partial` grows one component at a time ("/a", then "/a/b"). EEXIST is let through so that
  // ancestors already present don't stop the walk.
  for (const auto& part : path_components(target)) {
    partial += "/" + part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(failed("failed to create directory", path, errno));
  }
  struct stat info {};
  // A target that already exists as a file passed the loop through EEXIST; this check turns that
  // case into ENOTDIR.
  if (::stat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(failed("failed to create directory", path, ENOTDIR));
  return {};
}

std::expected<json, std::string> read_dir(const PathScope& scope, std::string_view path) {
  auto target = PV_TRY(scoped_path(scope, path));
  DIR* dir = ::opendir(target.c_str());
  if (!dir) return std::unexpected(failed("failed to read directory", path, errno));
  std::vector<json> entries;
  // `isSymlink` comes from `lstat`; `isFile` and `isDirectory` follow the link and are both false
  // when `stat` fails, as for a dangling link.
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat link {
    }, info{};
    // Avoids "//name" when listing the root.
    std::string full = target == "/" ? "/" + name : target + "/" + name;
    bool symlink = ::lstat(full.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    bool known = ::stat(full.c_str(), &info) == 0;
    entries.push_back(json{{"name", utf8::lossy(name)},
                           {"isFile", known && S_ISREG(info.st_mode)},
                           {"isDirectory", known && S_ISDIR(info.st_mode)},
                           {"isSymlink", symlink}});
  }
  ::closedir(dir);
  // `readdir` gives no set order, so entries are sorted by name to make the answer stable.
  std::sort(entries.begin(), entries.end(),
            [](const json& a, const json& b) { return a["name"] < b["name"]; });
  return json(entries);
}

// ---- handles -------------------------------------------------------------------------------

std::expected<Bytes, std::string> FileHandle::read(std::uint32_t length) {
  // The buffer is sized to `length` and shrunk to what was actually read, which is empty at end of
  // file.
  Bytes out(length);
  const auto done = fd::read_up_to(fd_.lock()->get(), out);
  if (!done)
    return std::unexpected("failed to read from the file handle: " + os_error::text(done.error()));
  out.resize(*done);
  return out;
}

// `write_all` either writes every byte or fails, so the full size is the count written.
std::expected<std::size_t, std::string> FileHandle::write(const Bytes& data) {
  if (auto written = fd::write_all(fd_.lock()->get(), data); !written)
    return std::unexpected(failed("failed to write file", "handle", written.error()));
  return data.size();
}

std::expected<std::uint64_t, std::string> FileHandle::seek(std::int64_t offset, int whence) {
  // Only whence values 0, 1 and 2 (set, current, end) reach `lseek`; any other is refused first.
  // The answer is the new offset.
  int how = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
  if (how < 0) return std::unexpected("invalid seek mode " + std::to_string(whence));
  off_t at = ::lseek(fd_.lock()->get(), static_cast<off_t>(offset), how);
  if (at < 0) return std::unexpected("failed to seek in the file handle: " + os_error::text(errno));
  return static_cast<std::uint64_t>(at);
}

std::expected<json, std::string> FileHandle::stat() {
  struct stat info {};
  if (::fstat(fd_.lock()->get(), &info) != 0)
    return std::unexpected("failed to get metadata of the file handle: " + os_error::text(errno));
  return stat_json(info, false);
}

// With no flag set the file opens read-only. Truncate, create and createNew take effect only when
// writing, and createNew wins over create, failing if the file exists. For example, read plus
// write gives O_RDWR, and append alone gives O_WRONLY | O_APPEND.
std::expected<std::shared_ptr<FileHandle>, std::string> open(const PathScope& scope,
                                                             std::string_view path,
                                                             const OpenOptions& options) {
  auto target = PV_TRY(scoped_path(scope, path));
  bool writes = options.write || options.append;
  int flags = options.read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
  if (options.append) flags |= O_APPEND;
  if (options.truncate && writes) flags |= O_TRUNC;
  if (options.create_new && writes)
    flags |= O_CREAT | O_EXCL;
  else if (options.create && writes)
    flags |= O_CREAT;
  auto file = fd::open_file(target, flags, 0644);
  if (!file) return std::unexpected(failed("failed to open file", path, file.error()));
  return std::make_shared<FileHandle>(std::move(*file));
}

// Reads 64 KiB chunks until the buffer holds a newline or the file ends, and returns one line per
// call with "\n" and a trailing "\r" removed. "a\r\nb" yields "a", then "b", then no value.
std::expected<std::optional<std::string>, std::string> LineReader::next() {
  auto unread = PV_TRY(unread_.lock());
  std::string& buffer = unread->buffer;
  for (;;) {
    auto newline = buffer.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return utf8::lossy(line);
    }
    if (unread->ended) {
      if (buffer.empty()) return std::optional<std::string>();
      std::string line = utf8::lossy(buffer);
      buffer.clear();
      return line;
    }
    auto chunk = PV_TRY(file_->read(65536));
    // An empty chunk marks the end; the next pass of the loop returns whatever is left in the
    // buffer.
    if (chunk.empty()) unread->ended = true;
    buffer.append(chunk.begin(), chunk.end());
  }
}

// ---- plugin --------------------------------------------------------------------------------

namespace {

// Bytes are answered as a binary `Reply`, and every other result as JSON.
template <class T>
[[nodiscard]] Answer as_answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(result.error());
  if constexpr (std::is_same_v<T, Bytes>)
    return Reply(std::move(*result));
  else
    return json(std::move(*result));
}

// A null value gives the default options. Each key may be missing or null; a key that is present
// and not a boolean is an error naming that key.
[[nodiscard]] std::expected<OpenOptions, std::string> open_options(const json& value) {
  OpenOptions options;
  if (value.is_null()) return options;
  if (!value.is_object()) return std::unexpected("invalid type: expected an options record");
  auto flag = [&](const char* key, bool& into) -> std::expected<void, std::string> {
    if (!value.contains(key) || value[key].is_null()) return {};
    if (!value[key].is_boolean())
      return std::unexpected(std::string("invalid type: `") + key + "` must be a boolean");
    into = value[key].get<bool>();
    return {};
  };
  // Pairs each key with the member it sets, so one check serves all six flags.
  for (auto [key, into] : {std::pair{"read", &options.read},
                           {"write", &options.write},
                           {"append", &options.append},
                           {"truncate", &options.truncate},
                           {"create", &options.create},
                           {"createNew", &options.create_new}}) {
    PV_TRY(flag(key, *into));
  }
  return options;
}

// A write changes the user's file in place, so an exit that ended the process in its middle would
// leave the file part new and part old: the exit lets it finish instead. Once the exit has given up
// on the jobs still running, a write does not begin.
[[nodiscard]] std::expected<void, std::string> must_finish() {
  // Refuses with `kTaskCancelled` once the current job is no longer one the exit waits for.
  if (!ThreadPool::current_job_must_finish()) return std::unexpected(std::string(kTaskCancelled));
  return {};
}

class FsPlugin final : public Plugin {
 public:
  std::string name() const override { return "fs"; }

  [[nodiscard]] std::expected<void, std::string> init(App& app,
                                                      CommandRegistry& commands) override {
    install_resources(app, commands);
    auto add = [&](const char* name, CommandHandler handler) {
      commands.add(CommandKind::plugin, std::string("fs.") + name, Mode::blocking,
                   std::move(handler));
    };
    // A missing or mistyped "path" argument ends the call before the body runs.
    auto with_path = [](auto body) {
      return [body](Call& call) -> Answer {
        auto path = PV_TRY(call.arg<std::string>("path"));
        return body(call, path);
      };
    };
    add("read_file", with_path([](Call& call, const std::string& path) {
          return as_answer(read_file(call.app().file_scope(), path));
        }));
    add("read_text_file", with_path([](Call& call, const std::string& path) {
          return as_answer(read_text_file(call.app().file_scope(), path));
        }));
    add("exists", with_path([](Call& call, const std::string& path) {
          return as_answer(exists(call.app().file_scope(), path));
        }));
    add("stat", with_path([](Call& call, const std::string& path) {
          return as_answer(stat(call.app().file_scope(), path));
        }));
    add("read_dir", with_path([](Call& call, const std::string& path) {
          return as_answer(read_dir(call.app().file_scope(), path));
        }));
    add("mkdir", with_path([](Call& call, const std::string& path) -> Answer {
          auto recursive = PV_TRY(call.arg<std::optional<bool>>("recursive"));
          PV_TRY(mkdir(call.app().file_scope(), path, recursive.value_or(false)));
          return json(nullptr);
        }));
    // The check comes before the arguments are read, so a refused write never touches the file. By
    // default the file is created if missing and its content is replaced.
    add("write_file", with_path([](Call& call, const std::string& path) -> Answer {
          PV_TRY(must_finish());
          auto data = PV_TRY(call.arg<Bytes>("data"));
          auto append = PV_TRY(call.arg<std::optional<bool>>("append"));
          auto create = PV_TRY(call.arg<std::optional<bool>>("create"));
          PV_TRY(write_file(call.app().file_scope(), path, data, append.value_or(false),
                            create.value_or(true)));
          return json(nullptr);
        }));
    add("open", with_path([](Call& call, const std::string& path) -> Answer {
          auto raw = PV_TRY(call.arg<std::optional<json>>("options"));
          // An options error is reported as an argument error on "options".
          auto options = open_options(raw.value_or(json(nullptr)));
          if (!options)
            return std::unexpected(argument_error(call.command(), "options", options.error()));
          auto file = PV_TRY(open(call.app().file_scope(), path, *options));
          // The page passes this id back as "rid" to the handle commands.
          return json(call.app().state<Resources>().add(file));
        }));
    add("read_text_file_lines", with_path([](Call& call, const std::string& path) -> Answer {
          // The reader wraps a read-only handle of its own, stored under a separate id.
          auto file = PV_TRY(open(call.app().file_scope(), path, OpenOptions{}));
          return json(call.app().state<Resources>().add(std::make_shared<LineReader>(file)));
        }));
    add("read_text_file_lines_next", [](Call& call) -> Answer {
      auto rid = PV_TRY(call.arg<std::uint32_t>("rid"));
      auto reader = PV_TRY(call.app().state<Resources>().get<LineReader>(rid));
      auto line = PV_TRY(reader->next());
      // A null answer tells the page there are no more lines.
      return line ? json(*line) : json(nullptr);
    });
    // The "rid" must name a stored `FileHandle`; if the lookup fails, the call ends with that
    // error.
    auto with_handle = [](auto body) {
      return [body](Call& call) -> Answer {
        auto rid = PV_TRY(call.arg<std::uint32_t>("rid"));
        auto file = PV_TRY(call.app().state<Resources>().get<FileHandle>(rid));
        return body(call, *file);
      };
    };
    add("read", with_handle([](Call& call, FileHandle& file) -> Answer {
          auto length = PV_TRY(call.arg<std::uint32_t>("len"));
          return as_answer(file.read(length));
        }));
    add("write", with_handle([](Call& call, FileHandle& file) -> Answer {
          PV_TRY(must_finish());
          auto data = PV_TRY(call.arg<Bytes>("data"));
          return as_answer(file.write(data));
        }));
    add("seek", with_handle([](Call& call, FileHandle& file) -> Answer {
          // The offset arrives as a double. It must be a whole number no larger than 9e15 in
          // magnitude, which is below 2^53, so it converts to int64 exactly; 1.5 is rejected.
          auto offset = PV_TRY(call.arg<double>("offset"));
          auto whence = PV_TRY(call.arg<std::uint32_t>("whence"));
          if (offset != std::trunc(offset) || std::fabs(offset) > 9.0e15)
            return std::unexpected(
                argument_error(call.command(), "offset", "invalid value: expected an integer"));
          return as_answer(file.seek(static_cast<std::int64_t>(offset), static_cast<int>(whence)));
        }));
    add("fstat",
        with_handle([](Call&, FileHandle& file) -> Answer { return as_answer(file.stat()); }));
    return {};
  }
};

}  // namespace

std::unique_ptr<Plugin> plugin() {
  return std::make_unique<FsPlugin>();
}

}  // namespace wv::fs_plugin
