// The font reader over a file of the input's bytes, and the extraction of each face it found.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/fd.h"
#include "fuzz_check.h"
#include "services/sfnt.h"

namespace {

std::uint32_t be32(const std::vector<std::uint8_t>& font, std::size_t at) {
  return std::uint32_t{font[at]} << 24 | std::uint32_t{font[at + 1]} << 16 |
         std::uint32_t{font[at + 2]} << 8 | font[at + 3];
}

// Whether the font's table directory names a "head" table long enough for the adjustment.
bool has_whole_head(const std::vector<std::uint8_t>& font) {
  if (font.size() < 12) return false;
  const std::size_t count = std::size_t{font[4]} << 8 | font[5];
  for (std::size_t k = 0; k < count && 12 + 16 * (k + 1) <= font.size(); ++k) {
    const std::size_t record = 12 + 16 * k;
    if (std::equal(font.begin() + static_cast<std::ptrdiff_t>(record),
                   font.begin() + static_cast<std::ptrdiff_t>(record + 4), "head") &&
        be32(font, record + 12) >= 12)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fd::UniqueFd file(::memfd_create("font", MFD_CLOEXEC));
  if (!file || !fd::write_all(file.get(), fuzz::bytes(data, size))) return 0;
  const auto faces = sfnt::read_faces(file.get());
  for (const sfnt::Face& face : faces) {
    if (auto extracted = sfnt::extract_collection_face(fuzz::bytes(data, size), face.index)) {
      // An extracted face with a whole "head" table is a font file of its own, with a valid
      // checksum adjustment. (A face without one has nowhere to keep the adjustment.)
      if (has_whole_head(*extracted))
        FUZZ_CHECK(sfnt::word_sum(*extracted) == sfnt::kChecksumMagic);
    }
  }
  (void)sfnt::extract_collection_face(fuzz::bytes(data, size), 0);
  return 0;
}
