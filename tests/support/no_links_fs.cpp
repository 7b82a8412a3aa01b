// A file system without a no-replace rename, without hard links and with names that must be
// valid UTF-8, as exFAT, FAT and many FUSE file systems are, below the folder that the environment
// variable PENVORA_TEST_NO_LINKS_DIR names (an absolute path without links). A test program that
// links this file in takes these definitions in place of the C library's for every call of the
// process; outside that folder, and while the variable is unset, they pass every call on.
//
// Two more variables say how the file system answers, each as an error number: a name it cannot
// keep gets PENVORA_TEST_NAME_ERROR (EILSEQ while unset; exfat-fuse answers ENOENT, ntfs-3g
// EINVAL, fusefat EPERM), and while PENVORA_TEST_MODE_ERROR is set, every change of a file's
// permission bits gets it, as on FAT served by fusefat (ENOSYS), which keeps no modes. While
// PENVORA_TEST_WINDOWS_NAMES is set, a name that ends in a space or a dot is one it cannot keep,
// as NTFS mounted with ntfs-3g's option windows_names refuses such names.
//
// Two more make renames into the folder fail as some folders and crashes make them fail: while
// PENVORA_TEST_REPLACE_ERROR is set, a rename onto a name where something stands gets it, as in a
// sticky folder where the entry is another user's (EPERM) or in an append-only folder; and while
// PENVORA_TEST_KILL_AT_RENAME holds a number n, the process's nth rename into the folder since
// then kills it on entry, as a crash at that moment would. PENVORA_TEST_KILL_AT_CREATE does the
// same at the nth exclusive create of a file there (O_CREAT | O_EXCL).
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace {

template <class Function>
Function* real(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// The path that the descriptor `fd` was opened under, or "" when the system does not say.
std::string path_of(int fd) {
  char target[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t got = ::readlink(link.c_str(), target, sizeof target - 1);
  return got <= 0 ? std::string() : std::string(target, static_cast<std::size_t>(got));
}

// The absolute path that `path` names relative to `dir_fd`, as far as the text tells.
std::string absolute(int dir_fd, const char* path) {
  if (path[0] == '/') return path;
  if (dir_fd != AT_FDCWD) return path_of(dir_fd) + "/" + path;
  char base[PATH_MAX] = {};
  if (::getcwd(base, sizeof base) == nullptr) return {};
  return std::string(base) + "/" + path;
}

// True when `path` lies below the emulated folder.
bool emulated(int dir_fd, const char* path) {
  const char* dir = std::getenv("PENVORA_TEST_NO_LINKS_DIR");
  if (dir == nullptr || *dir == '\0' || path == nullptr) return false;
  return absolute(dir_fd, path).starts_with(std::string(dir) + "/");
}

// True when the file that `fd` stands for lies below the emulated folder.
bool emulated(int fd) {
  const std::string path = path_of(fd);
  return !path.empty() && emulated(AT_FDCWD, path.c_str());
}

// The error number that the variable `name` holds, or `fallback` while it is unset.
int error_from(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? fallback : std::atoi(value);
}

// True when the last component of `path` is a name such a file system can keep.
bool storable(const char* path) {
  std::string_view name(path);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (std::getenv("PENVORA_TEST_WINDOWS_NAMES") != nullptr &&
      (name.ends_with(' ') || name.ends_with('.')))
    return false;
  return utf8::valid(name);
}

// Kills the process when the variable `name` holds n and this is the nth call that `calls`
// counts while it is set.
void kill_at_call(const char* name, std::atomic<int>& calls) {
  const char* value = std::getenv(name);
  if (value == nullptr) return;
  const int at = std::atoi(value);
  if (++calls == (at > 0 ? at : 1)) ::raise(SIGKILL);
}

std::atomic<int> renames{0};
std::atomic<int> creates{0};

int refuse(int error) {
  errno = error;
  return -1;
}

// The error number a replacing rename to `to` in `to_dir` gets from the variables above, or 0 when
// the rename goes to the system. A rename that kills never returns.
int rename_refusal(int to_dir, const char* to) {
  kill_at_call("PENVORA_TEST_KILL_AT_RENAME", renames);
  if (!storable(to)) return error_from("PENVORA_TEST_NAME_ERROR", EILSEQ);
  struct stat standing {};
  if (std::getenv("PENVORA_TEST_REPLACE_ERROR") != nullptr &&
      ::fstatat(to_dir, to, &standing, AT_SYMLINK_NOFOLLOW) == 0)
    return error_from("PENVORA_TEST_REPLACE_ERROR", EPERM);
  return 0;
}

}  // namespace

extern "C" {

// Only openat: the code under test creates its files with it alone.
int openat(int dir_fd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode =
      (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, unsigned)) : 0;
  va_end(arguments);
  if ((flags & O_CREAT) != 0 && emulated(dir_fd, path)) {
    if ((flags & O_EXCL) != 0) kill_at_call("PENVORA_TEST_KILL_AT_CREATE", creates);
    if (!storable(path)) return refuse(error_from("PENVORA_TEST_NAME_ERROR", EILSEQ));
  }
  static const auto next = real<int(int, const char*, int, ...)>("openat");
  return next(dir_fd, path, flags, mode);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (emulated(to_dir, to)) {
    // The kernel's answer for a flag the file system does not know.
    if ((flags & RENAME_NOREPLACE) != 0) return refuse(EINVAL);
    if (const int error = rename_refusal(to_dir, to); error != 0) return refuse(error);
  }
  static const auto next = real<int(int, const char*, int, const char*, unsigned int)>("renameat2");
  return next(from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (emulated(to_dir, to)) {
    if (const int error = rename_refusal(to_dir, to); error != 0) return refuse(error);
  }
  static const auto next = real<int(int, const char*, int, const char*)>("renameat");
  return next(from_dir, from, to_dir, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (emulated(to_dir, to)) return refuse(EPERM);
  static const auto next = real<int(int, const char*, int, const char*, int)>("linkat");
  return next(from_dir, from, to_dir, to, flags);
}

int fchmod(int fd, mode_t mode) {
  if (std::getenv("PENVORA_TEST_MODE_ERROR") != nullptr && emulated(fd))
    return refuse(error_from("PENVORA_TEST_MODE_ERROR", ENOSYS));
  static const auto next = real<int(int, mode_t)>("fchmod");
  return next(fd, mode);
}

}  // extern "C"
