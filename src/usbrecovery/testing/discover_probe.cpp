// Test-only: runs one USB discovery and prints each reply as a JSON line with where it came from,
// for the black-box tests of the link.
#include <iostream>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "usbrecovery/discovery.h"

namespace {

struct Found {
  std::string DeviceID;
  std::string Board;
  std::int64_t Port = 0;
  std::string Host;
  std::int64_t Index = 0;
};

// clang-format off
inline constexpr auto JsonFields(const Found*) {
  namespace json = molv::json;
  return json::Fields(json::Member("deviceId", &Found::DeviceID),
                      json::Member("board", &Found::Board),
                      json::Member("port", &Found::Port),
                      json::Member("host", &Found::Host),
                      json::Member("index", &Found::Index));
}
// clang-format on

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string name = argc > 1 ? argv[1] : "";
    for (const auto& d : molv::usbrecovery::Discover(molv::Context::Background(), name)) {
      std::cout << molv::json::Encode(Found{d.DeviceID, d.Board, d.Port, d.Host, d.Source.Index})
                << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
