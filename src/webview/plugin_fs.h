#pragma once
// The file-system plugin: the page's file commands ("fs.read_file", "fs.open", ...), each held to
// the file-system scope. A path must be absolute; it is normalised first (so ".." never climbs
// out of a grant) and used in that form. A path outside the scope is refused with
// "forbidden path: <path>". Commands that open a file act on regular files only: a FIFO, socket or
// device is refused with "failed to open file <path>: not a regular file" instead of holding a
// blocking worker until some other party opens its other end. Open files and line readers are
// resources the page holds by number and lets go with "resources.close". A write ("fs.write_file",
// "fs.write") changes the file in place, so the program's exit lets one that has begun finish.
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/fd.h"
#include "common/guarded.h"
#include "webview/plugin.h"
#include "webview/resources.h"

namespace wv::fs_plugin {

// The normalised path when the scope admits it.
[[nodiscard]] std::expected<std::string, std::string> scoped_path(const PathScope& scope,
                                                                  std::string_view path);

[[nodiscard]] std::expected<Bytes, std::string> read_file(const PathScope& scope,
                                                          std::string_view path);
// The file as text; ill-formed UTF-8 is replaced by U+FFFD.
[[nodiscard]] std::expected<std::string, std::string> read_text_file(const PathScope& scope,
                                                                     std::string_view path);
[[nodiscard]] std::expected<void, std::string> write_file(const PathScope& scope,
                                                          std::string_view path, const Bytes& data,
                                                          bool append, bool create);
// Whether the path exists; a path outside the scope is refused rather than answered.
[[nodiscard]] std::expected<bool, std::string> exists(const PathScope& scope,
                                                      std::string_view path);
// {isFile, isDirectory, isSymlink, size, mtime, atime, readonly, mode} (times in ms since 1970).
[[nodiscard]] std::expected<nlohmann::json, std::string> stat(const PathScope& scope,
                                                              std::string_view path);
[[nodiscard]] std::expected<void, std::string> mkdir(const PathScope& scope, std::string_view path,
                                                     bool recursive);
// [{name, isFile, isDirectory, isSymlink}] in name order.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_dir(const PathScope& scope,
                                                                  std::string_view path);

struct OpenOptions {
  bool read = true, write = false, append = false, truncate = false, create = false,
       create_new = false;
};

// An open file. Operations on one handle are serialised.
class FileHandle final : public Resource {
 public:
  explicit FileHandle(fd::UniqueFd fd) : fd_(std::move(fd)) {}

  // Up to `length` bytes from the current position (fewer at the end of the file).
  [[nodiscard]] std::expected<Bytes, std::string> read(std::uint32_t length);
  [[nodiscard]] std::expected<std::size_t, std::string> write(const Bytes& data);
  // whence 0: from the start, 1: from the current position, 2: from the end. The new position.
  [[nodiscard]] std::expected<std::uint64_t, std::string> seek(std::int64_t offset, int whence);
  [[nodiscard]] std::expected<nlohmann::json, std::string> stat();

 private:
  // The descriptor is reached only under the lock, so a read, write or seek never interleaves
  // with another one on the shared file position. Using it changes nothing of the value.
  guarded::Mutex<fd::UniqueFd, guarded::Poisoning::off> fd_;
};

[[nodiscard]] std::expected<std::shared_ptr<FileHandle>, std::string> open(
    const PathScope& scope, std::string_view path, const OpenOptions& options);

// Reads a text file line by line; lines lose their "\n" (and a "\r" before it).
class LineReader final : public Resource {
 public:
  explicit LineReader(std::shared_ptr<FileHandle> file) : file_(std::move(file)) {}
  // The next line, or nothing at the end of the file.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> next();

 private:
  struct Unread {
    std::string buffer;
    bool ended = false;
  };
  std::shared_ptr<FileHandle> file_;
  // A reader that failed in the middle of taking a line off the buffer cannot tell where the
  // next line starts; every later call answers the poisoned-lock text.
  guarded::Mutex<Unread> unread_;
};

[[nodiscard]] std::unique_ptr<Plugin> plugin();

}  // namespace wv::fs_plugin
