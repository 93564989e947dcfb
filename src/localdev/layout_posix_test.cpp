/*
 * Tests ManagedLayout against layouts built by hand in a fresh temporary folder. The fixture
 * stores each blob under blobs/sha256 by its digest, builds layer descriptors whose delta plan
 * annotation names a full object, and writes an index.json naming one manifest. One test checks
 * which objects come back and in what order. A table test spoils one thing per case and expects
 * one exact error message. A last test shows that an ended context stops the reads.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "localdev/layout.h"
#include "localdev/objects.h"
#include "localdev/testing/image.h"
#include "testing/testing.h"

namespace molv::localdev {
namespace {

namespace fs = std::filesystem;
using molv::testing::ErrorOf;

// Over three thousand bytes, so that the case which changes byte 100 changes a byte inside the
// layer.
const std::string kLayerA = std::string(3000, 'a') + "layer a";
const std::string kLayerB = "layer b";

// A layout made by hand: its layers with their full objects, and hooks that spoil it.
class LayoutTest : public ::testing::Test {
 public:
  // substr(7) drops the "sha256:" prefix: the digest "sha256:<hex>" is stored at
  // blobs/sha256/<hex>.
  fs::path blob(const std::string& digest) const {
    return dir_->Path() / "blobs" / "sha256" / digest.substr(7);
  }
  // Stores bytes under their own digest and returns that digest, so the same bytes put twice go to
  // the same path.
  std::string put(const std::string& bytes) {
    const std::string digest = identity(bytes).Digest;
    testing::WriteFile(blob(digest), bytes);
    return digest;
  }

  // Stores the layer and its full object and annotates the layer with a version 1 plan naming
  // fullBytes' identity. The caller picks fullBytes, so a case can name a full object that is not
  // the gzip copy of the layer.
  descriptor layer(const std::string& bytes, const std::string& fullBytes) {
    put(bytes);
    const devwire::Object full{put(fullBytes), static_cast<std::int64_t>(fullBytes.size())};
    descriptor d = testing::Layer(bytes);
    d.Annotations["io.molvex.delta.v1"] = json::Encode(devwire::Plan{1, full, {}});
    return d;
  }
  // The full object ManagedLayout accepts: the layer's gzip copy as gzipCopy makes it.
  descriptor layer(const std::string& bytes) {
    return layer(bytes, gzipCopy(Context::Background(), bytes));
  }

  // Writes the manifest and an index naming it.
  void write(const imageManifest& m, const std::string& config) {
    // The configuration blob goes in before the index, so the manifest's config descriptor points
    // at a stored file.
    put(config);
    writeIndex(json::Encode(m));
  }
  // copies repeats the same manifest descriptor in the index; 2 makes the refused "two manifests"
  // case.
  void writeIndex(const std::string& manifest, int copies = 1) {
    const std::string digest = put(manifest);
    layoutIndex index{2, {}};
    for (int i = 0; i < copies; ++i) {
      index.Manifests.push_back(
          descriptor{testing::kManifestType, digest, static_cast<std::int64_t>(manifest.size())});
    }
    testing::WriteFile(dir_->Path() / "index.json", json::Encode(index));
  }

  // Built from kLayerA's digest alone, so the configuration is the same whatever layers a manifest
  // lists.
  std::string config() const { return testing::Config({identity(kLayerA).Digest}); }
  imageManifest manifest(std::vector<descriptor> layers) const {
    return testing::Manifest(config(), std::move(layers));
  }
  // The message ManagedLayout throws for the current folder, as ErrorOf captures it.
  std::string error() {
    return ErrorOf([&] { ManagedLayout(Context::Background(), dir_->Path().string()); });
  }

  // Each test gets its own folder; RefusedLayouts replaces it through fresh() before every case.
  std::unique_ptr<molv::testing::TempDir> dir_ = fresh();
  static std::unique_ptr<molv::testing::TempDir> fresh() {
    return std::make_unique<molv::testing::TempDir>("molv-layout");
  }
};

// Layer a is listed twice, yet it and its full object are expected once each, at their first
// place.
TEST_F(LayoutTest, ListsEachObjectOnceInFirstSeenOrder) {
  const descriptor a = layer(kLayerA);
  const descriptor b = layer(kLayerB);
  write(manifest({a, b, a}), config());
  const managedImage image = ManagedLayout(Context::Background(), dir_->Path().string());
  EXPECT_EQ(image.Config, config());
  EXPECT_EQ(image.Manifest, json::Encode(manifest({a, b, a})));
  std::vector<std::string> listed;
  for (const LocalObject& o : image.Objects) {
    listed.push_back(o.Object.Digest);
    // Each object's file must be its blob path, and its size must equal that file's length.
    EXPECT_EQ(o.File, blob(o.Object.Digest).string());
    EXPECT_EQ(o.Object.Size, static_cast<std::int64_t>(fs::file_size(o.File)));
  }
  // Reads back the full object's digest from the layer's plan annotation.
  const auto full = [](const descriptor& d) {
    devwire::Plan plan;
    json::Decode(d.Annotations.at("io.molvex.delta.v1"), plan);
    return plan.Full.Digest;
  };
  EXPECT_EQ(listed,
            (std::vector<std::string>{identity(image.Manifest).Digest,
                                      identity(config()).Digest,
                                      a.Digest,
                                      full(a),
                                      b.Digest,
                                      full(b)}));
}

// Each case starts from an empty folder, builds one bad layout and expects one exact message.
TEST_F(LayoutTest, RefusedLayouts) {
  struct layoutCase {
    const char* name;
    std::function<void(LayoutTest&)> make;
    std::string error;
  };
  const std::vector<layoutCase> cases{
      {"no index", [](LayoutTest&) {}, "bounded OCI index required"},
      {"index of 1 MiB and one byte",
       [](LayoutTest& t) {
         // The 19-byte document plus (1<<20)-18 spaces is 1048577 bytes, one over
         // kMaxLayoutMetadataBytes.
         testing::WriteFile(t.dir_->Path() / "index.json",
                            R"({"schemaVersion":2})" + std::string((1 << 20) - 18, ' '));
       },
       "bounded OCI index required"},
      // Nobody writes to it: opening it to read would wait for ever.
      {"index is a pipe",
       [](LayoutTest& t) { ASSERT_EQ(::mkfifo((t.dir_->Path() / "index.json").c_str(), 0600), 0); },
       "bounded OCI index required"},
      {"two manifests",
       [](LayoutTest& t) {
         // writeIndex skips write()'s configuration step, so the configuration is stored here.
         t.put(t.config());
         t.writeIndex(json::Encode(t.manifest({t.layer(kLayerA)})), 2);
       },
       "single managed OCI image required"},
      {"index version 1",
       [](LayoutTest& t) {
         // A version 1 index is refused with the same message as two manifests, even with no
         // manifest in it.
         testing::WriteFile(t.dir_->Path() / "index.json", R"({"schemaVersion":1,"manifests":[]})");
       },
       "single managed OCI image required"},
      {"128 layers",
       [](LayoutTest& t) { t.write(t.manifest(std::vector(128, t.layer(kLayerA))), t.config()); },
       "unsupported managed OCI manifest"},
      {"docker manifest",
       [](LayoutTest& t) {
         imageManifest m = t.manifest({t.layer(kLayerA)});
         // A manifest media type other than the OCI one is refused.
         m.MediaType = "application/vnd.docker.distribution.manifest.v2+json";
         t.write(m, t.config());
       },
       "unsupported managed OCI manifest"},
      {"gzip layer",
       [](LayoutTest& t) {
         imageManifest m = t.manifest({t.layer(kLayerA)});
         // Marks the layer as gzip-compressed; the message names the preparation tool.
         m.Layers[0].MediaType += "+gzip";
         t.write(m, t.config());
       },
       "run tools/prepare_binary_delta.py before local sync"},
      {"no plan",
       [](LayoutTest& t) {
         imageManifest m = t.manifest({t.layer(kLayerA)});
         // Dropping every annotation removes the transport plan.
         m.Layers[0].Annotations.clear();
         t.write(m, t.config());
       },
       "managed transport plan required"},
      {"plan version 2",
       [](LayoutTest& t) {
         imageManifest m = t.manifest({t.layer(kLayerA)});
         std::string& plan = m.Layers[0].Annotations["io.molvex.delta.v1"];
         // Edits the encoded plan text so that its version reads 2 and not 1.
         plan.replace(plan.find(":1,"), 3, ":2,");
         t.write(m, t.config());
       },
       "managed transport plan required"},
      {"configuration of 1 MiB and one byte",
       [](LayoutTest& t) {
         // Pads the configuration to (1<<20)+1 bytes. The manifest is built from the padded bytes,
         // so only the size breaks the limit.
         const std::string big = t.config() + std::string((1 << 20) + 1 - t.config().size(), ' ');
         t.write(testing::Manifest(big, {t.layer(kLayerA)}), big);
       },
       "invalid OCI object"},
      {"path outside blobs",
       [](LayoutTest& t) {
         imageManifest m = t.manifest({t.layer(kLayerA)});
         // A digest holding path elements is refused as an invalid object.
         m.Config.Digest = "sha256:../../../../etc/passwd";
         t.write(m, t.config());
       },
       "invalid OCI object"},
      {"negative size",
       [](LayoutTest& t) {
         imageManifest m = t.manifest({t.layer(kLayerA)});
         // A negative size is refused as an invalid object.
         m.Layers[0].Size = -1;
         t.write(m, t.config());
       },
       "invalid OCI object"},
      {"missing blob",
       [](LayoutTest& t) {
         const descriptor d = t.layer(kLayerA);
         t.write(t.manifest({d}), t.config());
         // The descriptor stays valid while its blob file is gone.
         fs::remove(t.blob(d.Digest));
       },
       "OCI object is missing or unsafe"},
      {"blob one byte short",
       [](LayoutTest& t) {
         const descriptor d = t.layer(kLayerA);
         t.write(t.manifest({d}), t.config());
         // The layer file is 3006 bytes where the descriptor says 3007.
         fs::resize_file(t.blob(d.Digest), kLayerA.size() - 1);
       },
       "OCI object is missing or unsafe"},
      {"blob is a symbolic link",
       [](LayoutTest& t) {
         const descriptor d = t.layer(kLayerA);
         t.write(t.manifest({d}), t.config());
         const fs::path copy = t.dir_->Path() / "elsewhere";
         fs::rename(t.blob(d.Digest), copy);
         // The link leads to the right bytes and is still refused.
         fs::create_symlink(copy, t.blob(d.Digest));
       },
       "OCI object is missing or unsafe"},
      {"blob is a directory",
       [](LayoutTest& t) {
         imageManifest m = t.manifest({t.layer(kLayerA)});
         m.Config.Digest = "sha256:" + std::string(64, 'f');
         m.Config.Size = 4096;
         // A well-formed digest whose blob path is a directory.
         fs::create_directories(t.blob(m.Config.Digest));
         t.write(m, t.config());
       },
       "OCI object is missing or unsafe"},
      {"blob of another digest",
       [](LayoutTest& t) {
         const descriptor d = t.layer(kLayerA);
         t.write(t.manifest({d}), t.config());
         std::string other = kLayerA;
         other[0] = 'b';
         // Same length, one byte different: the size matches while the digest does not.
         testing::WriteFile(t.blob(d.Digest), other);
       },
       "OCI object digest mismatch"},
      {"full object not gzip",
       [](LayoutTest& t) { t.write(t.manifest({t.layer(kLayerA, kLayerA)}), t.config()); },
       "invalid full layer transport"},
      {"full object of a layer with one byte changed",
       [](LayoutTest& t) {
         std::string other = kLayerA;
         // A valid gzip stream whose content differs from the layer in one byte.
         other[100] = 'b';
         t.write(t.manifest({t.layer(kLayerA, gzipCopy(Context::Background(), other))}),
                 t.config());
       },
       "full layer transport is not byte-exact"},
      {"full object of a longer layer",
       [](LayoutTest& t) {
         // A valid gzip stream one byte longer than the layer once decompressed.
         t.write(t.manifest({t.layer(kLayerA, gzipCopy(Context::Background(), kLayerA + "x"))}),
                 t.config());
       },
       "full layer transport is not byte-exact"},
      {"full object cut short",
       [](LayoutTest& t) {
         const std::string full = gzipCopy(Context::Background(), kLayerA);
         // Drops the last four bytes of the gzip copy, the length field of its trailer.
         t.write(t.manifest({t.layer(kLayerA, full.substr(0, full.size() - 4))}), t.config());
       },
       "full layer transport is not byte-exact"},
  };
  for (const layoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so nothing a case writes is left for the next one.
    dir_ = fresh();
    c.make(*this);
    EXPECT_EQ(error(), c.error);
  }
}

TEST_F(LayoutTest, AnEndedContextStopsTheReads) {
  write(manifest({layer(kLayerA)}), config());
  const Context ctx = Context::WithCancel(Context::Background());
  // The context ends before the call, so the first check inside ManagedLayout gives the context's
  // own error.
  ctx.Cancel();
  EXPECT_EQ(ErrorOf([&] { ManagedLayout(ctx, dir_->Path().string()); }), "context canceled");
}

}  // namespace
}  // namespace molv::localdev
