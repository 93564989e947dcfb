// Checks the boot splash and the signed-release operations against vectors that Python makes at
// build time (make_test_vectors.py).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/error.h"
#include "core/json.h"
#include "protocol/boot_splash.h"
#include "protocol/release.h"

namespace molv::protocol {
namespace {

// Error is empty for a splash that must decode; Size then holds the width and the height.
struct SplashVector {
  std::string Name;
  std::string Text;
  std::string Error;
  std::vector<std::uint32_t> Size;
};

// Op picks what run does and carries its arguments after colons. Key names an entry of
// Vectors::Keys, and Error is the exact text run must return.
struct ReleaseVector {
  std::string Name;
  std::string Op;
  protocol::Release Release;
  std::int64_t Generation = 0;
  std::string Key;
  std::string Error;
};

struct Vectors {
  std::map<std::string, std::string> Keys;
  std::vector<SplashVector> Splashes;
  std::vector<ReleaseVector> Releases;
  // The USB proof vectors, which usb_test.cpp reads.
  json::Value USB;
};

// clang-format off
inline constexpr auto JsonFields(const SplashVector*) {
  return json::Fields(json::Member("name", &SplashVector::Name),
                      json::Member("text", &SplashVector::Text),
                      json::Member("error", &SplashVector::Error),
                      json::Member("size", &SplashVector::Size));
}
inline constexpr auto JsonFields(const ReleaseVector*) {
  return json::Fields(json::Member("name", &ReleaseVector::Name),
                      json::Member("op", &ReleaseVector::Op),
                      json::Member("release", &ReleaseVector::Release),
                      json::Member("generation", &ReleaseVector::Generation),
                      json::Member("key", &ReleaseVector::Key),
                      json::Member("error", &ReleaseVector::Error));
}
inline constexpr auto JsonFields(const Vectors*) {
  return json::Fields(json::Member("keys", &Vectors::Keys),
                      json::Member("splashes", &Vectors::Splashes),
                      json::Member("releases", &Vectors::Releases),
                      json::Member("usb", &Vectors::USB));
}
// clang-format on

const Vectors& vectors() {
  // Built once, on the first call; every test shares this copy.
  static const Vectors v = [] {
    std::ifstream in(MOLV_PROTOCOL_VECTORS, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Vectors out;
    // Strict decoding needs each top-level member to be declared, which is why Vectors carries usb
    // although no test here reads it.
    json::DecodeStrict(text.str(), out);
    return out;
  }();
  return v;
}

TEST(BootSplashTest, Vectors) {
  // Stops an empty list from letting the loop pass without checking anything.
  ASSERT_GT(vectors().Splashes.size(), 0u);
  for (const auto& c : vectors().Splashes) {
    SCOPED_TRACE(c.Name);
    try {
      Picture p = BootSplash{c.Text}.Image();
      EXPECT_EQ(c.Error, "");
      // A Size list of the wrong length ends the test here instead of reading past its end.
      ASSERT_EQ(c.Size.size(), 2u);
      EXPECT_EQ(p.Width, c.Size[0]);
      EXPECT_EQ(p.Height, c.Size[1]);
      // Four bytes per pixel, so a 2x2 picture holds 16 bytes.
      EXPECT_EQ(p.Pixels.size(), std::size_t{p.Width} * p.Height * 4);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.Error);
    }
  }
}

TEST(BootSplashTest, DecodesPixelsAsRGBA) {
  // The first vector is a 2x2 RGBA picture whose bytes are (x * 7 + y) & 0xff along each row.
  const auto& c = vectors().Splashes.front();
  Picture p = BootSplash{c.Text}.Image();
  // Row y = 0 holds 0 to 49 in steps of 7; row y = 1 starts at 1 and ends at 50.
  const std::vector<std::uint8_t> want = {
      0, 7, 14, 21, 28, 35, 42, 49, 1, 8, 15, 22, 29, 36, 43, 50};
  EXPECT_EQ(p.Pixels, want);
}

// What an operation gave: the error text, or a short account of its result.
std::string run(const ReleaseVector& c) {
  const std::string key = encoding::HexDecode(vectors().Keys.at(c.Key));
  const std::string& op = c.Op;
  // Returns the n-th colon-separated field of op, counting the operation name as 0. For
  // "resolve:x:a,b", arg(1) is "x" and arg(2) is "a,b".
  auto arg = [&](std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < n; ++i) start = op.find(':', start) + 1;
    return op.substr(start, op.find(':', start) - start);
  };
  try {
    if (op == "declaration") {
      Assignment{c.Generation, c.Release}.verifyDeclaration(key);
    } else if (op.starts_with("board:")) {
      Manifest m = Assignment{c.Generation, c.Release}.VerifyForBoard(arg(1), key);
      // Only a manifest that kept Platforms reports anything; any other success gives the empty
      // string.
      if (m.Platforms) return "platforms kept";
    } else if (op.starts_with("splash:")) {
      BootSplash s = c.Release.ProvisionedBootSplash(key, arg(1));
      // Decoding the image is part of the check, so a splash that verifies but fails to decode
      // still reports its error.
      s.Image();
    } else if (op.starts_with("resolve:")) {
      HardwareSelection sel{c.Release, {}};
      std::string ids = arg(2);
      // Splits the comma list into Sets, so "a,b" gives a and b. An empty list leaves Sets empty,
      // and the last segment ends the loop when find returns npos.
      for (std::size_t p = 0; !ids.empty();) {
        std::size_t comma = ids.find(',', p);
        sel.Sets.push_back(ids.substr(p, comma - p));
        if (comma == std::string::npos) break;
        p = comma + 1;
      }
      PiBoot boot = sel.Resolve(key, arg(1));
      // The output lists the UART state, then each dtparam, then each dtoverlay, separated by
      // spaces.
      std::string out = boot.UART ? "uart" : "no uart";
      for (const auto& d : boot.Dtparams) out += " " + d;
      for (const auto& d : boot.Dtoverlays) out += " " + d;
      return out;
    } else {
      return "unknown op " + op;
    }
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(ReleaseTest, Vectors) {
  ASSERT_GT(vectors().Releases.size(), 0u);
  for (const auto& c : vectors().Releases) {
    SCOPED_TRACE(c.Name);
    const std::string got = run(c);
    // Every resolve vector without an error must give these same boot settings.
    if (c.Op.starts_with("resolve:") && c.Error.empty()) {
      EXPECT_EQ(got, "uart audio=on vc4-kms-v3d");
    } else if (c.Error == "decode manifest: ") {
      EXPECT_TRUE(got.starts_with(c.Error) && got.size() > c.Error.size()) << got;
    } else {
      EXPECT_EQ(got, c.Error);
    }
  }
}

TEST(ReleaseTest, DecoderErrorStaysReachable) {
  for (const auto& c : vectors().Releases) {
    // Only this vector runs. The loop returns after it, so reaching the end means the name was
    // missing.
    if (c.Name != "empty graphicsMemory") continue;
    try {
      // Verifying the declaration must fail in manifest decoding. The decoder's error stays as the
      // cause, and what() joins both messages.
      Assignment{1, c.Release}.verifyDeclaration(encoding::HexDecode(vectors().Keys.at("")));
      ADD_FAILURE() << "verified";
    } catch (const Error& e) {
      EXPECT_EQ(e.Message(), "decode manifest");
      ASSERT_TRUE(e.Cause());
      EXPECT_STREQ(e.what(), "decode manifest: graphicsMemory must be default or high");
    }
    return;
  }
  ADD_FAILURE() << "no such vector";
}

TEST(ReleaseTest, PayloadIsTheSignedBytes) {
  const auto& c = vectors().Releases.front();
  const std::string payload =
      Assignment{1, c.Release}.verifiedPayload(encoding::HexDecode(vectors().Keys.at("")));
  // verifiedPayload must return exactly the bytes that Payload holds in base64.
  EXPECT_EQ(payload, encoding::Base64Decode(c.Release.Payload));
}

}  // namespace
}  // namespace molv::protocol
