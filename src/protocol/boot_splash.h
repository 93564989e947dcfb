#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace molv::protocol {

// A decoded boot splash picture: 8-bit RGBA rows, top to bottom.
struct Picture {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::vector<std::uint8_t> Pixels;
};

// The picture a device shows while it starts: a PNG file in standard base64 with padding.
struct BootSplash {
  std::string PNGBase64;

  // Checks the text and the PNG inside it and returns the decoded picture.
  Picture Image() const;
};

// clang-format off
inline constexpr auto JsonFields(const BootSplash*) {
  return json::Fields(json::Member("pngBase64", &BootSplash::PNGBase64));
}
// clang-format on

}  // namespace molv::protocol
