// The font reader over a file of the input's bytes, and the extraction of each face it found.
#include <sys/mman.h>
#include <unistd.h>

#include "common/fd.h"
#include "fuzz_check.h"
#include "services/sfnt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fd::UniqueFd file(::memfd_create("font", MFD_CLOEXEC));
  if (!file || !fd::write_all(file.get(), fuzz::bytes(data, size))) return 0;
  const auto faces = sfnt::read_faces(file.get());
  for (const sfnt::Face& face : faces) {
    if (auto extracted = sfnt::extract_collection_face(fuzz::bytes(data, size), face.index)) {
      // An extracted face is a font file of its own, with a valid checksum adjustment.
      FUZZ_CHECK(sfnt::word_sum(*extracted) == sfnt::kChecksumMagic);
    }
  }
  (void)sfnt::extract_collection_face(fuzz::bytes(data, size), 0);
  return 0;
}
