/*
 * Tests the manifest, layer-plan and configuration checks. Each table row starts from records that
 * pass, changes one thing, and compares the thrown message, or "(no error)", through ErrorOf.
 * valid() builds a two-layer manifest whose layers carry the encoded plan(), and manifestError
 * runs manifest on an encoded, changed copy. Boundary rows sit on both sides of each limit, and
 * ordering rows show which check fires first when two rules break.
 */
#include "provisionapp/oci.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/json.h"
#include "devwire/records.h"
#include "testing/testing.h"

namespace molv::provisionapp {
namespace {

using molv::testing::ErrorOf;

using molv::testing::kGiB;
using molv::testing::kMiB;

// A digest made of the sha256 prefix and 64 copies of c; rows that pass an upper-case c expect it
// to be refused.
std::string digest(char c) { return "sha256:" + std::string(64, c); }

// The plan every test layer carries: a 500-byte full object and one 40-byte patch against a
// 400-byte base, so 32 ≤ 40 < 500 satisfies the delta rule.
devwire::Plan plan() {
  return devwire::Plan{.Version = 1,
                       .Full = {.Digest = digest('f'), .Size = 500},
                       .Patches = {{.Base = {.Digest = digest('1'), .Size = 400},
                                    .Delta = {.Digest = digest('2'), .Size = 40}}}};
}

// Layers default to 1000 bytes; the size parameter lets the bundle-limit rows reach 4 GiB per
// layer.
imageObject layer(char c, std::int64_t size = 1000) {
  return imageObject{.Digest = digest(c),
                     .Size = size,
                     .MediaType = std::string(kLayerMediaType),
                     .Annotations = {{std::string(kDeltaAnnotation), json::Encode(plan())}}};
}

// The config size of 300 is within the 1 MiB metadata limit, and two layers leave room for rows
// that break one layer but not the other.
imageManifest valid() {
  return imageManifest{
      .SchemaVersion = 2,
      .MediaType = std::string(kManifestMediaType),
      .Config = {.Digest = digest('c'), .Size = 300, .MediaType = std::string(kConfigMediaType)},
      .Layers = {layer('a'), layer('b')},
  };
}

using Change = std::function<void(imageManifest&)>;

std::string manifestError(const Change& change) {
  auto m = valid();
  change(m);
  // Each changed manifest is encoded back to JSON, so every row goes through the same decode path
  // as real input.
  return ErrorOf([&] { manifest(json::Encode(m)); });
}

// Besides accepting valid(), this checks that the parsed record keeps the config digest, both
// layers and the second layer's plan.
TEST(Manifest, AcceptsWhatKeepsTheRules) {
  const imageManifest m = manifest(json::Encode(valid()));
  EXPECT_EQ(m.Config.Digest, digest('c'));
  ASSERT_EQ(m.Layers.size(), 2u);
  EXPECT_EQ(fullTransport(m.Layers[1]).Digest, digest('f'));
  // Other members, and member names in another letter case, are a lenient read's business.
  EXPECT_EQ(ErrorOf([] {
              std::string text = json::Encode(valid());
              // Fifteen characters is the length of the quoted key, so only the key is renamed;
              // this row passing shows that the lenient decode still fills SchemaVersion.
              text.replace(text.find("\"schemaVersion\""), 15, "\"SchemaVersion\"");
              // Dropping the closing brace and appending a member adds an unknown subject object,
              // which manifest must ignore.
              manifest(text.substr(0, text.size() - 1) + ",\"subject\":{}}");
            }),
            "(no error)");
}

TEST(Manifest, ChecksTheImageThenEachLayerInOrder) {
  const std::string unsupported = "unsupported preload managed image";
  const std::string badLayer = "invalid preload managed layer";
  const std::string generic = "invalid generic preload transport";
  struct Case {
    const char* name;
    Change change;
    std::string want;
  };
  // The configuration rows pin kMaxMetadataBytes at exactly 1 MiB. The 129-broken-layers row still
  // gives the unsupported error, because the layer count is checked before any layer is read.
  const Case cases[] = {
      {"schema version 1", [](auto& m) { m.SchemaVersion = 1; }, unsupported},
      {"a Docker manifest",
       [](auto& m) { m.MediaType = "application/vnd.docker.distribution.manifest.v2+json"; },
       unsupported},
      {"no media type", [](auto& m) { m.MediaType.clear(); }, unsupported},
      {"a configuration digest in upper case",
       [](auto& m) { m.Config.Digest = "sha256:" + std::string(64, 'C'); },
       unsupported},
      {"an empty configuration", [](auto& m) { m.Config.Size = 0; }, unsupported},
      {"a configuration of 1 MiB", [](auto& m) { m.Config.Size = kMiB; }, "(no error)"},
      {"a configuration of 1 MiB and a byte",
       [](auto& m) { m.Config.Size = kMiB + 1; },
       unsupported},
      {"a configuration of 4 GiB and a byte",
       [](auto& m) { m.Config.Size = 4 * kGiB + 1; },
       unsupported},
      {"a configuration elsewhere",
       [](auto& m) { m.Config.URLs = {"https://elsewhere/c"}; },
       unsupported},
      {"a configuration of another type",
       [](auto& m) { m.Config.MediaType = "application/octet-stream"; },
       unsupported},
      {"no layers", [](auto& m) { m.Layers.clear(); }, unsupported},
      {"128 layers", [](auto& m) { m.Layers.assign(128, layer('a')); }, "(no error)"},
      {"129 layers", [](auto& m) { m.Layers.assign(129, layer('a')); }, unsupported},
      {"129 layers, all broken", [](auto& m) { m.Layers.assign(129, imageObject{}); }, unsupported},
      {"a layer digest of 63 digits", [](auto& m) { m.Layers[1].Digest.pop_back(); }, badLayer},
      {"an empty layer", [](auto& m) { m.Layers[0].Size = 0; }, badLayer},
      {"a layer of 4 GiB", [](auto& m) { m.Layers[0].Size = 4 * kGiB; }, "(no error)"},
      {"a layer of 4 GiB and a byte", [](auto& m) { m.Layers[0].Size = 4 * kGiB + 1; }, badLayer},
      {"a layer elsewhere", [](auto& m) { m.Layers[0].URLs = {"https://elsewhere/l"}; }, badLayer},
      {"a compressed layer",
       [](auto& m) { m.Layers[0].MediaType = "application/vnd.oci.image.layer.v1.tar+gzip"; },
       badLayer},
      {"layers of 16 GiB in all",
       [](auto& m) { m.Layers.assign(4, layer('a', 4 * kGiB)); },
       "(no error)"},
      {"layers of 16 GiB and a byte",
       [](auto& m) {
         // Four 4 GiB layers reach the 16 GiB total that the previous row accepts; this one-byte
         // fifth layer pushes the running total over.
         m.Layers.assign(4, layer('a', 4 * kGiB));
         m.Layers.push_back(layer('b', 1));
       },
       badLayer},
      {"a layer without its delta plan", [](auto& m) { m.Layers[1].Annotations.clear(); }, generic},
      // Layers are checked one after the other, each with its plan.
      {"a missing plan before a bad layer",
       [](auto& m) {
         // Layer 0's plan is checked before layer 1 is looked at, so the generic transport error
         // wins over layer 1's bad size.
         m.Layers[0].Annotations.clear();
         m.Layers[1].Size = 0;
       },
       generic},
      {"a bad layer before a missing plan",
       [](auto& m) {
         // Here layer 0 fails its own size check before its plan is read, so the layer error comes
         // first.
         m.Layers[0].Size = 0;
         m.Layers[1].Annotations.clear();
       },
       badLayer},
  };
  for (const auto& c : cases) EXPECT_EQ(manifestError(c.change), c.want) << c.name;
  // Text that cannot be decoded into a manifest, or that decodes to defaults failing the first
  // check, must give the unsupported message rather than a decoder error.
  for (const char* text : {"",
                           "[]",
                           "{",
                           "{\"schemaVersion\":2.0}",
                           "\"m\"",
                           "{\"layers\":{}}",
                           "{\"config\":{\"size\":\"1\"}}"}) {
    EXPECT_EQ(ErrorOf([&] { manifest(text); }), unsupported) << text;
  }
}

// Each row re-encodes a changed plan into layer a's annotation and runs fullTransport alone, so
// manifest's own checks play no part.
TEST(FullTransport, ReadsTheDeltaPlanStrictly) {
  const std::string generic = "invalid generic preload transport";
  const std::string delta = "invalid preload delta plan";
  using PlanChange = std::function<void(devwire::Plan&)>;
  struct Case {
    const char* name;
    PlanChange change;
    std::string want;
  };
  // These rows put the full-object and base limits at 4 GiB and the patch-count limit at 4. Five
  // broken patches still fail on the count, before any patch is read.
  const Case cases[] = {
      {"as made", [](auto&) {}, "(no error)"},
      {"no patches", [](auto& p) { p.Patches.clear(); }, "(no error)"},
      {"version 2", [](auto& p) { p.Version = 2; }, generic},
      {"a full digest in upper case",
       [](auto& p) { p.Full.Digest = "sha256:" + std::string(64, 'F'); },
       generic},
      {"an empty full object", [](auto& p) { p.Full.Size = 0; }, generic},
      {"a full object of 4 GiB", [](auto& p) { p.Full.Size = 4 * kGiB; }, "(no error)"},
      {"a full object of 4 GiB and a byte", [](auto& p) { p.Full.Size = 4 * kGiB + 1; }, generic},
      {"4 patches", [](auto& p) { p.Patches.assign(4, p.Patches[0]); }, "(no error)"},
      {"5 patches", [](auto& p) { p.Patches.assign(5, p.Patches[0]); }, generic},
      {"5 broken patches", [](auto& p) { p.Patches.assign(5, devwire::Patch{}); }, generic},
      {"a bad base digest", [](auto& p) { p.Patches[0].Base.Digest = "sha256:x"; }, delta},
      {"a bad patch digest", [](auto& p) { p.Patches[0].Delta.Digest.clear(); }, delta},
      {"an empty base", [](auto& p) { p.Patches[0].Base.Size = 0; }, "(no error)"},
      {"a negative base", [](auto& p) { p.Patches[0].Base.Size = -1; }, delta},
      {"a base of 4 GiB", [](auto& p) { p.Patches[0].Base.Size = 4 * kGiB; }, "(no error)"},
      {"a base of 4 GiB and a byte", [](auto& p) { p.Patches[0].Base.Size = 4 * kGiB + 1; }, delta},
      {"a patch of 31 bytes", [](auto& p) { p.Patches[0].Delta.Size = 31; }, delta},
      {"a patch of 32 bytes", [](auto& p) { p.Patches[0].Delta.Size = 32; }, "(no error)"},
      {"a patch one byte below the full size",
       [](auto& p) { p.Patches[0].Delta.Size = 499; },
       "(no error)"},
      {"a patch of the full size", [](auto& p) { p.Patches[0].Delta.Size = 500; }, delta},
      {"a good patch before a bad one",
       [](auto& p) {
         // The copy keeps the first patch valid, so the failure must come from the second patch's
         // 31 bytes, one under the minimum.
         p.Patches.push_back(p.Patches[0]);
         p.Patches[1].Delta.Size = 31;
       },
       delta},
  };
  for (const auto& c : cases) {
    auto p = plan();
    c.change(p);
    auto l = layer('a');
    l.Annotations[std::string(kDeltaAnnotation)] = json::Encode(p);
    EXPECT_EQ(ErrorOf([&] { fullTransport(l); }), c.want) << c.name;
  }
  const std::string good = json::Encode(plan());
  // These texts cover empty input, a second value, trailing junk, an unknown member at top level
  // or inside full, and null. Each must end in the generic message, whether the strict read or the
  // version check refuses it.
  for (const std::string& text : {std::string(),
                                  good + " " + good,
                                  good + "x",
                                  good.substr(0, good.size() - 1) + ",\"extra\":1}",
                                  std::string("{\"version\":1,\"full\":{\"digest\":\"") +
                                      digest('f') + "\",\"size\":500,\"mediaType\":\"x\"}}",
                                  std::string("null")}) {
    auto l = layer('a');
    l.Annotations[std::string(kDeltaAnnotation)] = text;
    EXPECT_EQ(ErrorOf([&] { fullTransport(l); }), generic) << text;
  }
  // The plan's own order: the full object comes back as the plan names it.
  const Object full = fullTransport(layer('a'));
  // The returned object is the plan's 500-byte full object, not the layer's own digest or
  // 1000-byte size.
  EXPECT_EQ(full.Digest, digest('f'));
  EXPECT_EQ(full.Size, 500);
}

// Builds each configuration from one that passes and changes one thing; the diff IDs must equal
// valid()'s layer digests a and b, in order.
TEST(ConfigOK, NeedsALinuxArm64ImageOfTheManifestsLayers) {
  const imageManifest m = valid();
  const auto config = [&](const std::function<void(imageConfig&)>& change) {
    imageConfig c{.OS = "linux",
                  .Architecture = "arm64",
                  .RootFS = {.Type = "layers", .DiffIDs = {digest('a'), digest('b')}}};
    change(c);
    return json::Encode(c);
  };
  const std::string invalid = "invalid preload image configuration";
  struct Case {
    const char* name;
    std::function<void(imageConfig&)> change;
    std::string want;
  };
  // Swapping the diff IDs keeps their count, so the row passes the first check and fails in the
  // per-index comparison with its own message.
  const Case cases[] = {
      {"as made", [](auto&) {}, "(no error)"},
      {"another system", [](auto& c) { c.OS = "windows"; }, invalid},
      {"amd64", [](auto& c) { c.Architecture = "amd64"; }, invalid},
      {"another root file system", [](auto& c) { c.RootFS.Type = "snapshot"; }, invalid},
      {"one diff ID too many", [](auto& c) { c.RootFS.DiffIDs.push_back(digest('b')); }, invalid},
      {"one diff ID too few", [](auto& c) { c.RootFS.DiffIDs.pop_back(); }, invalid},
      {"diff IDs swapped",
       [](auto& c) { std::swap(c.RootFS.DiffIDs[0], c.RootFS.DiffIDs[1]); },
       "preload diff ID differs"},
      {"a compressed digest for a diff ID",
       [](auto& c) { c.RootFS.DiffIDs[1] = digest('f'); },
       "preload diff ID differs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { configOK(config(c.change), m); }), c.want) << c.name;
  }
  // Truncated JSON fails to decode, and, like rootfs given as an array below, it is reported as
  // the invalid configuration rather than as a decoder error.
  EXPECT_EQ(ErrorOf([&] { configOK("{\"os\":", m); }), invalid);
  EXPECT_EQ(ErrorOf([&] { configOK("{\"os\":\"linux\",\"rootfs\":[]}", m); }), invalid);
}

}  // namespace
}  // namespace molv::provisionapp
