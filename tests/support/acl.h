#pragma once
// Access and default ACLs for tests, in the form the kernel keeps in the extended attributes
// "system.posix_acl_access" and "system.posix_acl_default", so that a test sets and compares
// them without the acl tools: a 4-byte version (2), then one 8-byte entry per tag (a 16-bit tag,
// 16-bit permissions and a 32-bit id, all little-endian), ordered by tag and then by id.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

inline constexpr const char* kAccessAcl = "system.posix_acl_access";
inline constexpr const char* kDefaultAcl = "system.posix_acl_default";

struct AclEntry {
  enum Tag : std::uint16_t {
    user_object = 0x01,
    user = 0x02,
    group_object = 0x04,
    group = 0x08,
    mask = 0x10,
    other = 0x20,
  };
  Tag tag;
  std::uint16_t permissions;      // 4 read, 2 write, 1 execute
  std::uint32_t id = 0xFFFFFFFF;  // a user or group id for `user` and `group`, else none
};

// The attribute's value for `entries`, which must come in the kernel's order.
inline std::string acl_value(std::initializer_list<AclEntry> entries) {
  std::string out;
  auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  for (const AclEntry& entry : entries) {
    put(entry.tag, 2);
    put(entry.permissions, 2);
    put(entry.id, 4);
  }
  return out;
}

// An access ACL that says more than permission bits can: the owner and the user "nobody" (65534)
// may read and write, the owning group and others only read. A file with it shows the mode 0664,
// whose group bits are the mask.
inline std::string acl_with_a_named_writer() {
  return acl_value({{AclEntry::user_object, 6},
                    {AclEntry::user, 6, 65534},
                    {AclEntry::group_object, 4},
                    {AclEntry::mask, 6},
                    {AclEntry::other, 4}});
}

// The ACL `attribute` of `path`; nothing when it has none.
inline std::optional<std::string> acl_of(const std::filesystem::path& path,
                                         const char* attribute = kAccessAcl) {
  std::string value(1024, '\0');
  const ssize_t got = ::getxattr(path.c_str(), attribute, value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(got));
  return value;
}

// Sets the ACL `attribute` of `path`; the errno on failure, else 0.
inline int set_acl(const std::filesystem::path& path, std::string_view value,
                   const char* attribute = kAccessAcl) {
  return ::setxattr(path.c_str(), attribute, value.data(), value.size(), 0) == 0 ? 0 : errno;
}

}  // namespace test_support
