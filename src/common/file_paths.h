#pragma once
// Path handling shared by the document-file services and the font cache: split a path into its
// components, take its parent and file name, and compare paths component by component; and the
// two file-system steps every atomic write takes, creating directories and a temporary sibling.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"

namespace file_paths {

// The components of `path`: "/" first for an absolute path, then the names; repeated separators
// and "." components drop (except a leading "." of a relative path), ".." stays.
[[nodiscard]] std::vector<std::string> components(std::string_view path);

// The components of `path` with each ".." taking away the name before it, as the kernel resolves
// a path without links: at the root ".." stays at the root; in a relative path, a ".." with no
// name before it stays.
[[nodiscard]] std::vector<std::string> normal_components(std::string_view path);

// `path` normalised lexically (`normal_components` joined): "/a//b/./../c/" -> "/a/c".
[[nodiscard]] std::string lexically_normal(std::string_view path);

// Components joined back into a path ("/" + "a" + "b" -> "/a/b").
[[nodiscard]] std::string join_components(const std::vector<std::string>& parts);

// The path without its last component: nothing for the root and for an empty path, "" for a
// single relative name.
[[nodiscard]] std::optional<std::string> parent(std::string_view path);

// The last component when it is a name (not the root, ".", or "..").
[[nodiscard]] std::optional<std::string> file_name(std::string_view path);

// `dir` + "/" + `name`, without doubling a separator.
[[nodiscard]] std::string join(std::string_view dir, std::string_view name);

// True when `path` is `prefix` or lies below it, compared component by component.
[[nodiscard]] bool starts_with(std::string_view path, std::string_view prefix);

// True when `prefix` lies strictly above `path`, compared component by component.
[[nodiscard]] bool strictly_above(std::string_view prefix, std::string_view path);

// The canonical form of `path` (absolute, links, "." and ".." resolved), or the errno.
[[nodiscard]] std::optional<std::string> canonical(const std::string& path, int* error = nullptr);

// `path` in a form without ".." that reaches what the kernel reaches for it. The kernel takes
// a ".." from wherever a link before it led, where `lexically_normal` drops the link's name
// instead: with "/a/link" a link to "/b/c", "/a/link/../x" is "/b/x". So a ".." after a directory
// that is no link takes away its name, one after a link takes away the last name of the link's
// canonical target, and everything else stays as written; a path without ".." is answered
// unchanged. A path that ends as a directory (`ends_as_directory`) keeps a trailing "/", since
// the kernel then requires a directory there, and a relative path that folds away whole is ".".
// The errno when a name before a ".." cannot be followed (a missing one included).
[[nodiscard]] std::expected<std::string, int> resolve_parent_references(const std::string& path);

// True when `path` names a directory, following links.
[[nodiscard]] bool is_directory(const std::string& path);

// True when the text of `path` says that its last component must be a directory, as the kernel
// reads it: it ends in "/", "/." or "/.." (or is "." or ".."). The root is not such a path.
[[nodiscard]] bool ends_as_directory(std::string_view path);

// Creates `dir` and every missing ancestor with `mode` (before the umask); an existing directory
// is fine. On failure, the errno.
[[nodiscard]] std::expected<void, int> create_directories(const std::string& dir, mode_t mode);

// The directory one atomic write works in, opened once. Every later step of the write (the
// temporary file, its rename, its removal after a failure, the look at the file it replaces and
// the sync) acts on this descriptor, so the write happens wholly in one directory even when a
// directory of the path is renamed, swapped or replaced by a link meanwhile. The descriptor only
// names the directory (O_PATH), so a directory the user may write but not list serves as well.
class Folder {
 public:
  // Opens `dir` ("" for the working directory), following links as any open of the path does.
  // On failure, the errno.
  [[nodiscard]] static std::expected<Folder, int> open(const std::string& dir);
  [[nodiscard]] int fd() const { return fd_.get(); }
  // The directory as it was named, for messages.
  [[nodiscard]] const std::string& path() const { return path_; }
  // `name` joined to the directory's path, for messages.
  [[nodiscard]] std::string path_of(std::string_view name) const { return join(path_, name); }
  // EISDIR when a directory, or a link to one, stands at `name`: a write would end in a rename
  // that cannot replace the directory, or in one that puts a file in the link's place where the
  // caller means a folder, so it is refused before anything is written.
  [[nodiscard]] std::expected<void, int> refuse_directory_at(const std::string& name) const;

 private:
  Folder(fd::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  fd::UniqueFd fd_;
  std::string path_;
};

// A new file named ".tmp" and six random letters or digits, created exclusively in `folder`
// (another name is drawn while one is taken), opened for reading and writing with mode 0600.
// With an `owner` (the name of the file the temporary one will replace), the name goes on with
// ".", the process id, "-", the first 16 hexadecimal digits of the SHA-256 digest of the owner's
// whole name, "." and the owner's first `kOwnerNameBytes` bytes (fewer where that would cut a
// character in two), so that a file a crash leaves behind says whose it is, exactly however long
// the names, and can be removed by a later write of the same file; and its name stays within the
// 255 bytes a file system allows, however long the owner's. The spaces and dots that those first
// bytes end in stay out (and the "." before them, where nothing is left), since NTFS mounted with
// Windows' rules refuses a name that ends in one: a file system that takes the owner's name takes
// the temporary one too.
struct TempFile {
  fd::UniqueFd fd;
  std::string name;  // in its folder
  std::string path;  // the folder's path and the name, for messages
};
struct TempFileError {
  int code;
  std::string path;  // the name that was tried last
};
inline constexpr std::size_t kOwnerNameBytes = 100;
[[nodiscard]] std::expected<TempFile, TempFileError> create_temp_file(const Folder& folder,
                                                                      std::string_view owner = {});

// The same with names of another scheme: `next_name` answers the next name to try, and the file
// is created with `mode` (before the umask).
using TempNames = std::function<std::string()>;
[[nodiscard]] std::expected<TempFile, TempFileError> create_temp_file(const Folder& folder,
                                                                      const TempNames& next_name,
                                                                      mode_t mode);

// What a file name says of a temporary file of `owner` (see `create_temp_file`): not one of its
// names, one whose process still runs (its write may be under way), or one whose process is
// gone (a write that was killed before its rename). A name that a create-only move marked complete
// (`Staged::move_to_new`) is the owner's as well, and so is one whose cut of the owner's name
// still ends in spaces or dots, as builds before made them. Names made before they carried the
// digest count as the owner's only where its whole name is short enough that no cut tail can equal
// it.
enum class TempFileState { not_temp, live, stale };
[[nodiscard]] TempFileState temp_file_state(std::string_view name, std::string_view owner);

// Removes the temporary files in `folder` that `create_temp_file(folder, owner)` made in
// processes that no longer run: a write that was killed before its rename. Files of running
// processes and of other owners stay. Best effort: what cannot be read or removed is left alone.
void remove_stale_temp_files(const Folder& folder, std::string_view owner);

// The same for temporary files named by another scheme: `process_of` answers the id of the process
// that wrote the file of a name, or nothing for a name that is not such a file.
using TempFileProcess = std::function<std::optional<pid_t>(std::string_view name)>;
void remove_stale_temp_files(const Folder& folder, const TempFileProcess& process_of);

// What a write of `owner` does first with the temporary files that `create_temp_file(folder,
// owner)` made in processes that no longer run. A create-only move (`Staged::move_to_new`) that
// claims the name with an empty file marks its file complete just before (".complete" after the
// random characters of its name, the rest as it was, so it is still the owner's); one killed after
// its claim left the empty file at `owner` and the whole content only in the marked file. So where
// an empty file stands at `owner` and one marked file is there, that file is moved over the empty
// one, which finishes the move; of several marked files none can be told to be the one, so they
// stay. Every other such file is removed, as by `remove_stale_temp_files`, and never moved over the
// owner, whatever the owner holds (an empty file there may as well be a blank document): one
// without the mark may be cut short, or be what a write that was to replace the owner left, and a
// marked one beside anything but an empty file was never the only copy of what stands there.
void settle_stale_temp_files(const Folder& folder, const std::string& owner);

// The temporary file of one atomic write in its folder, which must outlive it. Unless a move took
// it, it is removed from that folder when the write ends, so no failure leaves it behind, wherever
// the folder's path leads by then.
class Staged {
 public:
  Staged(TempFile file, const Folder& folder) : file_(std::move(file)), dir_fd_(folder.fd()) {}
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged();
  [[nodiscard]] int fd() const { return file_.fd.get(); }
  [[nodiscard]] const std::string& path() const { return file_.path; }
  // Closes the file now and reports what close said: on some file systems the last write
  // fails only there.
  [[nodiscard]] std::expected<void, int> close() { return file_.fd.close(); }
  // Renames the file to `name` in its folder, replacing what stands there. On failure, the errno.
  [[nodiscard]] std::expected<void, int> move_over(const std::string& name);
  // Gives the file, whose content is whole and synced by now, the name `name` in its folder only
  // when nothing stands there: an atomic no-replace rename where the file system offers one, else
  // a hard link under `name` (the temporary name then goes when the write ends), else (FAT, exFAT
  // and many FUSE file systems have neither) an exclusive create of `name` that the file, marked
  // complete first, is then renamed over. On failure, the errno (EEXIST when something stands at
  // `name`).
  [[nodiscard]] std::expected<void, int> move_to_new(const std::string& name);

 private:
  // The last way of `move_to_new`: the mark, an exclusive create of `name`, then a rename over it.
  [[nodiscard]] std::expected<void, int> claim_and_move(const std::string& name);
  // Renames the file to its name marked complete (see `settle_stale_temp_files`) and syncs the
  // folder. On failure, the errno.
  [[nodiscard]] std::expected<void, int> mark_complete();

  TempFile file_;
  int dir_fd_;
  bool moved_ = false;
};

// Syncs the directory of `folder`, which makes a rename in it durable: without it, a power loss
// right after the rename could bring back the old file. On failure, the errno (a directory that
// cannot be read cannot be synced).
[[nodiscard]] std::expected<void, int> sync_directory(const Folder& folder);

// The step after a move that makes it durable: `sync_directory`, or another where a test must
// see it fail.
using DirectorySync = std::expected<void, int> (*)(const Folder& folder);

// Syncs `folder` with `sync` once a write has moved its file into place. The write has happened
// by then, and a directory the user may write but not read (mode 0300) cannot be opened for its
// sync, which costs only durability against a power loss: a failure is worth a line on standard
// error for `module`, not a failed write.
void sync_after_move(const Folder& folder, DirectorySync sync, std::string_view module);

// One write that replaces the file at `path` whole: its folder is opened once (`Folder`), a new
// temporary file there (`create_temp_file`, after removing the stale ones of `owner`) gets the
// bytes, then the permission bits `mode`, is synced, closed and renamed over the file; the folder
// is synced last (unless the options say otherwise), which only makes the rename durable, so a
// failure there is not the write's (`sync_after_move`). A reader of `path` therefore sees the old
// or the new bytes, never part of them, whenever the writer stops, and no failure leaves the
// temporary file behind. The folder must exist. A path that ends as a directory ("dir/") or names a
// directory is refused before anything is written, with the rename's step and the kernel's answer
// for it.
enum class WriteStep { stage, permissions, write, sync, close, rename };
struct WriteError {
  WriteStep step;
  int code;
  std::string path;  // the temporary file's (for `stage`, the name that was tried last)
};
struct WriteOptions {
  std::string_view owner;      // see `create_temp_file`
  std::optional<mode_t> mode;  // exact bits; without one the file keeps its creation mode
  // Whether the directory is synced after the rename.
  bool sync_directory = true;
  // Names of another scheme for the temporary file, created with `temp_mode`; without them the
  // ".tmp" names of `owner`, created with 0600. A caller with its own names removes its own
  // stale files.
  const TempNames* temp_names = nullptr;
  mode_t temp_mode = 0600;
};
[[nodiscard]] std::expected<void, WriteError> write_atomic(const std::string& path,
                                                           std::span<const std::uint8_t> bytes,
                                                           const WriteOptions& options);
[[nodiscard]] std::expected<void, WriteError> write_atomic(const std::string& path,
                                                           std::string_view bytes,
                                                           const WriteOptions& options);
// The same for the file `name` of a folder that is open already.
[[nodiscard]] std::expected<void, WriteError> write_atomic(const Folder& folder,
                                                           const std::string& name,
                                                           std::string_view bytes,
                                                           const WriteOptions& options);

// `count` random letters and digits from the operating system's random source.
[[nodiscard]] std::string random_alphanumeric(std::size_t count);

}  // namespace file_paths
