// The xz structure check on any container: the first 8 bytes are the promised length, the rest the
// file. It accepts or refuses with its one text, and never reads outside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"
#include "provisionmedia/xz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::int64_t expected = 0;
  std::memcpy(&expected, data, 8);
  molv::provisionmedia::BytesReaderAt r({data + 8, size - 8});
  try {
    molv::provisionmedia::CheckXZ(r, static_cast<std::int64_t>(size - 8), expected);
  } catch (const molv::Error& e) {
    if (std::string(e.what()) != "unsupported or malformed bounded XZ image") std::abort();
  }
  return 0;
}
