/*
 * Tests Manifest::ForBoard on one fixture manifest with three services, three volumes, a splash
 * and a graphics memory profile. The tests check which services, controls and volumes each board
 * keeps, that the source manifest is left untouched, and from which schema version a valid board
 * name is required.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "protocol/manifest.h"

namespace molv::protocol {
namespace {

const std::string kImage = "registry.example/app@sha256:" + std::string(64, 'a');

Service service(std::string name, std::vector<std::string> mounts = {}) {
  Service s;
  s.Startup = "automatic";
  s.Name = std::move(name);
  s.Image = kImage;
  s.Health = "running";
  if (!mounts.empty()) {
    s.Mounts.emplace();
    // Each mount targets a slash followed by the volume name, and its third member is left false.
    for (auto& v : mounts) s.Mounts->push_back({v, "/" + v, false});
  }
  return s;
}

// Services a, b and c; a controls b and c and mounts "shared", c mounts "only-c", b owns
// graphics.
Manifest multiBoard() {
  Manifest m;
  m.SchemaVersion = 9;
  m.Architecture = "arm64";
  m.Services = {service("a", {"shared"}), service("b"), service("c", {"only-c"})};
  m.Services[0].Controls = std::vector<std::string>{"c", "b"};
  m.Services[1].Host.emplace();
  m.Services[1].Host->Display = true;
  m.Services[1].Health = "container";
  m.Services[1].OwnsGraphics = true;
  // No service mounts "unused", so every projection for a board with an entry drops it.
  m.Volumes = std::vector<Volume>{{"only-c"}, {"shared"}, {"unused"}};
  m.BootSplash = BootSplash{"AAAA"};
  m.GraphicsMemory = GraphicsMemoryProfile("high");
  // Boards list their services in a different order from the manifest, so the tests can see that
  // the output follows manifest order.
  m.Platforms = std::map<std::string, Platform>{
      {"both", Platform{{"b", "a"}, {}}},
      {"headless", Platform{{"c", "a"}, {}}},
      {"lonely", Platform{{"c"}, {}}},
  };
  return m;
}

std::vector<std::string> names(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& s : m.Services) out.push_back(s.Name);
  return out;
}

std::vector<std::string> volumes(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& v : *m.Volumes) out.push_back(v.Name);
  return out;
}

TEST(ForBoardTest, KeepsTheBoardsServicesInManifestOrder) {
  const Manifest m = multiBoard();
  // Encoding before and after shows that ForBoard leaves the source manifest byte-for-byte
  // unchanged.
  const std::string before = json::Encode(m);
  Manifest p = m.ForBoard("both");
  EXPECT_EQ(names(p), (std::vector<std::string>{"a", "b"}));
  // Service a controlled c and b, but c is not on board "both", so only b remains.
  EXPECT_EQ(*p.Services[0].Controls, std::vector<std::string>{"b"});
  EXPECT_EQ(volumes(p), std::vector<std::string>{"shared"});
  EXPECT_TRUE(p.BootSplash.has_value());
  EXPECT_EQ(p.GraphicsMemory.Value(), "high");
  EXPECT_FALSE(p.Platforms.has_value());
  EXPECT_EQ(p.SchemaVersion, 9);
  EXPECT_EQ(p.Architecture, "arm64");
  // Every other member of a kept service is kept as it is.
  EXPECT_EQ(json::Encode(p.Services[1]), json::Encode(m.Services[1]));
  EXPECT_EQ(json::Encode(m), before);
}

TEST(ForBoardTest, DropsSplashAndGraphicsMemoryWithoutAnOwner) {
  Manifest p = multiBoard().ForBoard("headless");
  EXPECT_EQ(names(p), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(*p.Services[0].Controls, std::vector<std::string>{"c"});
  // Volumes keep their declared order, only-c before shared, not the order in which services mount
  // them.
  EXPECT_EQ(volumes(p), (std::vector<std::string>{"only-c", "shared"}));
  EXPECT_FALSE(p.BootSplash.has_value());
  EXPECT_TRUE(p.GraphicsMemory.Empty());
}

TEST(ForBoardTest, ControlsThatLoseEveryNameStayPresent) {
  Manifest m = multiBoard();
  // Only a survives, so both services it controls are filtered out and an empty list remains.
  m.Platforms = std::map<std::string, Platform>{{"x", Platform{{"a"}, {}}}};
  Manifest p = m.ForBoard("x");
  ASSERT_TRUE(p.Services[0].Controls.has_value());
  EXPECT_TRUE(p.Services[0].Controls->empty());
  m.Services[0].Controls.reset();
  EXPECT_FALSE(m.ForBoard("x").Services[0].Controls.has_value());
  // An absent volume list stays absent.
  m.Volumes.reset();
  EXPECT_FALSE(m.ForBoard("x").Volumes.has_value());
}

TEST(ForBoardTest, BoardWithoutEntryKeepsEverythingButPlatforms) {
  // Neither name is a key in the fixture's platform map, so each projection only drops the
  // platform table.
  for (const char* board : {"nanopi-m5", "raspberry-pi-5"}) {
    Manifest m = multiBoard();
    Manifest p = m.ForBoard(board);
    m.Platforms.reset();
    EXPECT_EQ(json::Encode(p), json::Encode(m)) << board;
  }
  Manifest none = multiBoard();
  none.Platforms.reset();
  EXPECT_EQ(json::Encode(none.ForBoard("nanopi-m5")), json::Encode(none));
}

TEST(ForBoardTest, BoardIdentityFromVersion7) {
  // The failing cases are version 7 or later with names that matchBoard refuses. At version 6 or
  // earlier the name is never checked, so an empty name passes.
  struct {
    std::int64_t version;
    const char* board;
    bool fails;
  } const cases[] = {
      {7, "", true},
      {7, "Pi", true},
      {9, "raspberry-pi-5\n", true},
      {9, "9board", true},
      {7, "a", false},
      {6, "", false},
      {6, "Pi", false},
      {1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    Manifest m = multiBoard();
    m.SchemaVersion = c.version;
    if (c.fails) {
      try {
        m.ForBoard(c.board);
        ADD_FAILURE() << "projected";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "manifest version 7 requires immutable device board identity");
      }
    } else {
      Manifest p = m.ForBoard(c.board);
      // Up to version 6 the manifest comes back unchanged, platforms included.
      EXPECT_EQ(p.Platforms.has_value(), c.version <= 6);
      // Board "a" has no platform entry, so all three services remain at version 7, and at version
      // 6 or earlier nothing is filtered.
      EXPECT_EQ(p.Services.size(), 3u);
    }
  }
}

}  // namespace
}  // namespace molv::protocol
