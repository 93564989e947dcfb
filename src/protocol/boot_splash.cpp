/*
 * Decodes a base64 boot splash PNG into 8-bit RGBA pixels with libpng, making two passes over the
 * same bytes. The first pass reads only the header, to check the dimensions. The second decodes
 * into row pointers laid out in a buffer sized from those checked dimensions. Limits on the text,
 * the bytes and the picture area are all enforced before any pixel memory is allocated.
 */
#include "protocol/boot_splash.h"

#include <png.h>

#include <csetjmp>
#include <cstddef>

#include "core/encoding.h"
#include "core/error.h"

namespace molv::protocol {

namespace {

// 16384 bytes make 5462 three-byte groups, rounding up, and 5462 times 4 gives the 21848 text
// limit below.
constexpr std::size_t kMaxPNGBytes = 16384;
// The padded base64 length of kMaxPNGBytes.
constexpr std::size_t kMaxTextBytes = 21848;
constexpr png_uint_32 kMaxSide = 2048;
// The area limit lets a 2048x1024 picture pass, while 2048x2048 fails even though each side is
// within kMaxSide.
constexpr std::uint64_t kMaxPixels = 2048 * 1024;
constexpr std::size_t kChannels = 4;

// libpng's errors leave through longjmp. Everything between setjmp and the library, this reader
// included, is plain C-like code without destructors, so no C++ frame is ever jumped over.
struct Input {
  const png_byte* data;
  std::size_t size;
  std::size_t pos;
};

void readInput(png_structp png, png_bytep out, png_size_t count) {
  auto* in = static_cast<Input*>(png_get_io_ptr(png));
  // Subtracting pos from size cannot underflow, because pos only grows by counts already checked
  // against the remainder.
  if (count > in->size - in->pos) png_error(png, "truncated");
  for (png_size_t i = 0; i < count; ++i) out[i] = in->data[in->pos + i];
  in->pos += count;
}

// png_longjmp returns to the setjmp in readPNG, which frees both structures and reports false.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

// Reads the chunks before the image data. With rows set it then decodes the picture into them as
// 8-bit RGBA and reads the rest of the file. False on any failure.
bool readPNG(const Input& source, png_uint_32* width, png_uint_32* height, png_bytepp rows) {
  Input in = source;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // A bad CRC in any chunk ends the read instead of being ignored.
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
  png_set_read_fn(png, &in, readInput);
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  if (rows != nullptr) {
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    // Interlaced pictures are assembled into full rows by png_read_image.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // After the transforms each row must be exactly width times four bytes, because the caller
    // laid out the rows with that stride.
    if (png_get_rowbytes(png, info) != *width * kChannels ||
        png_get_image_width(png, info) != *width || png_get_image_height(png, info) != *height) {
      png_error(png, "unexpected row layout");
    }
    png_read_image(png, rows);
    png_read_end(png, info);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

Picture BootSplash::Image() const {
  if (PNGBase64.size() > kMaxTextBytes) throw Error("boot splash PNG exceeds 16 KiB");
  std::string bytes;
  try {
    bytes = encoding::Base64DecodeStrict(PNGBase64);
  } catch (const Error&) {
    throw Error("invalid boot splash PNG encoding");
  }
  // Re-encoding must reproduce the text exactly, so only one spelling of each byte string is
  // accepted.
  if (bytes.size() > kMaxPNGBytes || encoding::Base64Encode(bytes) != PNGBase64) {
    throw Error("invalid boot splash PNG encoding");
  }
  const Input in{reinterpret_cast<const png_byte*>(bytes.data()), bytes.size(), 0};
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  if (!readPNG(in, &width, &height, nullptr) || width < 1 || width > kMaxSide || height < 1 ||
      height > kMaxSide || std::uint64_t{width} * height > kMaxPixels) {
    throw Error("invalid boot splash PNG dimensions or header");
  }
  Picture picture;
  picture.Width = width;
  picture.Height = height;
  picture.Pixels.resize(std::size_t{width} * height * kChannels);
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    rows[y] = picture.Pixels.data() + std::size_t{y} * width * kChannels;
  }
  png_uint_32 decodedWidth = 0;
  png_uint_32 decodedHeight = 0;
  if (!readPNG(in, &decodedWidth, &decodedHeight, rows.data())) {
    throw Error("invalid boot splash PNG");
  }
  return picture;
}

}  // namespace molv::protocol
