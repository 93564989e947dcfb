/*
 * Exercises Overlay against a small source tree that the fixture writes into a fresh temporary
 * directory, on top of a one-layer base image whose manifest and configuration come from the
 * shared testing helpers. The tests check the order, modes and content of the tar layer, and how
 * the four saved objects name each other. They also check that the same inputs give the same
 * bytes. The rest cover the messages for refused mappings, refused images, files that change while
 * read, and content over the size limit. Errors are compared as the text ErrorOf returns, which is
 * "(no error)" when the call succeeds.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "localdev/overlay.h"
#include "localdev/testing/image.h"
#include "provisionapp/gzip_layer.h"
#include "testing/testing.h"

namespace molv::localdev {
namespace {

namespace fs = std::filesystem;
using molv::testing::ErrorOf;
using molv::testing::ReadFile;
using testing::ReadTar;
using testing::TarEntry;
using testing::WriteFile;

// Content of the single base layer. config() and manifest() both name its digest, so the image
// starts with one diff ID and one layer, and the overlay adds the second.
const std::string kBaseLayer = "lower layer";

class OverlayTest : public ::testing::Test {
 protected:
  // Three files under app, two of them in the subdirectories bin and lib, plus a lone file for
  // tests that need only one mapping.
  OverlayTest() {
    WriteFile(src_.Path() / "app/bin/run", "#!/bin/sh\n");
    WriteFile(src_.Path() / "app/a.txt", "a");
    WriteFile(src_.Path() / "app/lib/z", std::string(1000, 'z'));
    WriteFile(src_.Path() / "one", "one file");
  }

  std::string local(const std::string& name) const { return (src_.Path() / name).string(); }

  // Every caller here passes extra with a leading comma, so it adds members such as history to the
  // configuration.
  std::string config(const std::string& extra = "") const {
    return testing::Config({testing::Layer(kBaseLayer).Digest}, extra);
  }
  // The manifest is built from the exact configuration text. A configuration changed after this
  // call no longer matches the manifest, and RefusedImages relies on that.
  std::string manifest(const std::string& cfg) const {
    return json::Encode(testing::Manifest(cfg, {testing::Layer(kBaseLayer)}));
  }

  // Builds the configuration and the manifest from the same extra so that they agree. Writes into
  // out_, which every call within one test shares.
  overlayResult overlay(std::vector<SyncFile> files, const std::string& extra = "") {
    const std::string cfg = config(extra);
    return Overlay(
        Context::Background(), out_.Path().string(), std::move(files), manifest(cfg), cfg);
  }

  // Runs overlay and returns what it throws as message text.
  std::string overlayError(std::vector<SyncFile> files) {
    return ErrorOf([&] { overlay(std::move(files)); });
  }

  molv::testing::TempDir src_{"molv-overlay-src"};
  molv::testing::TempDir out_{"molv-overlay-out"};
};

TEST_F(OverlayTest, MappedDirectoryComesFirstWithItsWhiteoutThenItsTreeInNameOrder) {
  // The explicit 0600 applies only to etc/one. With no mode given, directories come out 0755 and
  // files 0644, so bin/run is not marked executable even though it is a script.
  const overlayResult r =
      overlay({{local("one"), "/etc/one", 0600}, {local("app"), "/srv/app", {}}});
  ASSERT_EQ(r.Objects.size(), 4u);
  const std::vector<TarEntry> entries = ReadTar(ReadFile(r.Objects[0].File));
  // No entries are written for the parents etc and srv. The opaque whiteout right after srv/app
  // hides anything the lower layer had under that directory.
  const std::vector<TarEntry> expected{
      {"etc/one", '0', 0600, "one file"},
      {"srv/app", '5', 0755, ""},
      {"srv/app/.wh..wh..opq", '0', 0600, ""},
      {"srv/app/a.txt", '0', 0644, "a"},
      {"srv/app/bin", '5', 0755, ""},
      {"srv/app/bin/run", '0', 0644, "#!/bin/sh\n"},
      {"srv/app/lib", '5', 0755, ""},
      {"srv/app/lib/z", '0', 0644, std::string(1000, 'z')},
  };
  EXPECT_EQ(entries, expected);
}

TEST_F(OverlayTest, ResultsAreTheLayerItsCopyTheConfigurationAndTheManifest) {
  const overlayResult r =
      overlay({{local("one"), "/one", {}}}, R"(,"history":[{"created_by":"x"}])");
  const std::string layer = ReadFile(r.Objects[0].File);
  const std::string full = ReadFile(r.Objects[1].File);
  // Each object is stored in a file named by its digest without the seven-character "sha256:"
  // prefix, and only its owner may read and write it.
  for (const LocalObject& o : r.Objects) {
    const std::string bytes = ReadFile(o.File);
    EXPECT_EQ(identity(bytes).Digest, o.Object.Digest);
    EXPECT_EQ(fs::path(o.File).filename(), o.Object.Digest.substr(7));
    EXPECT_EQ(fs::status(o.File).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(r.Digest, r.Objects[3].Object.Digest);

  // The configuration keeps the base diff ID and appends the uncompressed layer's digest. History
  // gains one entry after the base's, and other members such as architecture stay as they were.
  json::Value cfg = json::Parse(ReadFile(r.Objects[2].File));
  const json::Array& diffIDs = cfg.Find("rootfs")->Find("diff_ids")->GetArray();
  ASSERT_EQ(diffIDs.size(), 2u);
  EXPECT_EQ(diffIDs[1].GetString(), r.Objects[0].Object.Digest);
  EXPECT_EQ(json::Encode(*cfg.Find("history")),
            R"([{"created_by":"x"},{"created_by":"molvex local sync"}])");
  EXPECT_EQ(cfg.Find("architecture")->GetString(), "arm64");

  imageManifest m;
  json::DecodeStrict(ReadFile(r.Objects[3].File), m);
  ASSERT_EQ(m.Layers.size(), 2u);
  EXPECT_EQ(m.Config.Digest, r.Objects[2].Object.Digest);
  const descriptor& added = m.Layers[1];
  EXPECT_EQ(added.MediaType, testing::kTarType);
  EXPECT_EQ(added.Digest, r.Objects[0].Object.Digest);
  // The manifest lists the uncompressed layer, and its annotation carries, as JSON text, the
  // digest and size of the gzip copy with an empty patch list.
  EXPECT_EQ(added.Annotations.at("io.molvex.delta.v1"),
            R"({"version":1,"full":{"digest":")" + r.Objects[1].Object.Digest + R"(","size":)" +
                std::to_string(full.size()) + R"(},"patches":[]})");
  // The copy is gzip that gives back the layer.
  EXPECT_EQ(full.substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  // Serves the stored copy to the gzip reader from memory, at most the requested span per call,
  // and 0 once it is used up.
  std::size_t at = 0;
  provisionapp::GzipReader gzip([&](std::span<std::byte> b) {
    const std::size_t n = std::min(b.size(), full.size() - at);
    std::memcpy(b.data(), full.data() + at, n);
    at += n;
    return n;
  });
  // The buffer is one byte larger than the layer, so a copy that inflates to more than the layer
  // shows up as a longer result instead of being cut off.
  std::string back(layer.size() + 1, '\0');
  std::size_t got = 0;
  while (std::size_t n = gzip.Read(std::as_writable_bytes(std::span(back).subspan(got)))) got += n;
  EXPECT_EQ(back.substr(0, got), layer);
}

TEST_F(OverlayTest, ALayerOfManyMegabytesComesOutWholeInBothForms) {
  // More than is held in memory at once, different at every place so that a block out of place
  // shows, and files that end inside and across its blocks.
  std::string noise;
  // Appends decimal counters separated by spaces until the text reaches at least 9 MiB, so no two
  // stretches of the file are alike.
  for (std::uint32_t i = 0; noise.size() < (9 << 20); ++i) noise += std::to_string(i) + ' ';
  WriteFile(src_.Path() / "big/a", noise);
  // 1 << 20 | 77 is 1048653 bytes, which leaves 77 bytes past a 512-byte boundary.
  WriteFile(src_.Path() / "big/b", noise.substr(0, 1 << 20 | 77));
  const overlayResult r = overlay({{local("big"), "/big", {}}});
  const std::string layer = ReadFile(r.Objects[0].File);
  const std::vector<TarEntry> entries = ReadTar(layer);
  // Four entries: big, its opaque whiteout, then a and b in name order.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[2].Content == noise);
  EXPECT_TRUE(entries[3].Content == noise.substr(0, 1 << 20 | 77));
  EXPECT_EQ(identity(layer).Digest, r.Objects[0].Object.Digest);
  const std::string full = ReadFile(r.Objects[1].File);
  EXPECT_EQ(identity(full).Digest, r.Objects[1].Object.Digest);
  // Compressing the same layer again must reproduce the stored copy exactly.
  EXPECT_TRUE(full == gzipCopy(Context::Background(), layer));
}

TEST_F(OverlayTest, TheSameInputsGiveTheSameBytes) {
  const std::vector<SyncFile> files{{local("app"), "/app", 0750}, {local("one"), "/x/one", {}}};
  const overlayResult first = overlay(files);
  // The second run writes into its own directory, and each of its four digests must equal the
  // first run's.
  molv::testing::TempDir other("molv-overlay-again");
  const std::string cfg = config();
  const overlayResult second =
      Overlay(Context::Background(), other.Path().string(), files, manifest(cfg), cfg);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(first.Objects[i].Object.Digest, second.Objects[i].Object.Digest);
  }
  // The archive carries no owner, group or time of its own.
  EXPECT_EQ(ReadTar(ReadFile(first.Objects[0].File))[0], (TarEntry{"app", '5', 0750, ""}));
}

TEST_F(OverlayTest, ConfigurationWithoutHistoryGetsNone) {
  const overlayResult r = overlay({{local("one"), "/one", {}}});
  EXPECT_EQ(json::Parse(ReadFile(r.Objects[2].File)).Find("history"), nullptr);
}

TEST_F(OverlayTest, RefusedMappings) {
  // link is a symlink to a file, and app/lib/link puts a symlink inside the app tree, so mapping
  // either one is refused. The file in hidden has a name that starts with the whiteout prefix.
  fs::create_symlink("one", src_.Path() / "link");
  fs::create_symlink("../one", src_.Path() / "app/lib/link");
  WriteFile(src_.Path() / "hidden/.wh.gone", "");
  const std::string bad = "invalid or overlapping sync destination";
  struct mappingCase {
    std::vector<SyncFile> files;
    std::string error;
  };
  // A destination must be absolute and must not be the root. It may have no trailing slash, no "."
  // component, no backslash and no NUL. It must not repeat and must not carry a whiteout name. The
  // mode may hold permission bits only, so 04755, with its set-user-ID bit, fails.
  const std::vector<mappingCase> cases{
      {{{local("link"), "/link", {}}}, "sync accepts regular files/directories only"},
      {{{local("app"), "/app", {}}}, "sync accepts regular files/directories only"},
      {{{local("one"), "/", {}}}, bad},
      {{{local("one"), "etc/one", {}}}, bad},
      {{{local("one"), "/etc/one/", {}}}, bad},
      {{{local("one"), "/etc/./one", {}}}, bad},
      {{{local("one"), "/etc\\one", {}}}, bad},
      // A name is a C string in the archive's header: this one would land on /etc/passwd.
      {{{local("one"), std::string("/etc/passwd\0.x", 14), {}}}, bad},
      {{{local("hidden"), "/hidden", {}}}, bad},
      {{{local("one"), "/a", {}}, {local("one"), "/a", {}}}, bad},
      {{{local("one"), "/.wh.one", {}}}, bad},
      {{{local("one"), "/one", 04755}}, "sync mode must contain POSIX permission bits only"},
      {{}, "no sync files"},
      {{{local("missing"), "/m", {}}}, "lstat " + local("missing") + ": no such file or directory"},
  };
  for (const mappingCase& c : cases) {
    SCOPED_TRACE(c.files.empty() ? "none" : c.files[0].Target);
    EXPECT_EQ(overlayError(c.files), c.error);
  }
  fs::remove(src_.Path() / "app/lib/link");
  // 0777 is accepted, since it holds permission bits and nothing else.
  EXPECT_EQ(overlayError({{local("one"), "/one", 0777}}), "(no error)");
}

TEST_F(OverlayTest, RefusedImages) {
  const std::vector<SyncFile> files{{local("one"), "/one", {}}};
  const std::string cfg = config();
  const auto run = [&](const std::string& m, const std::string& c) {
    return ErrorOf([&] { Overlay(Context::Background(), out_.Path().string(), files, m, c); });
  };
  // Both a manifest with no layers and one with 128 layers are refused as invalid, and so is a
  // manifest that is a JSON array.
  imageManifest none = testing::Manifest(cfg, {});
  imageManifest many = testing::Manifest(cfg, std::vector(128, testing::Layer(kBaseLayer)));
  EXPECT_EQ(run(json::Encode(none), cfg), "invalid retained image metadata");
  EXPECT_EQ(run(json::Encode(many), cfg), "invalid retained image metadata");
  EXPECT_EQ(run("[]", cfg), "invalid retained image metadata");
  // One added space changes the configuration's digest, so it no longer matches the digest in the
  // manifest.
  EXPECT_EQ(run(manifest(cfg), cfg + " "), "retained image config identity mismatch");
  const std::string noRootFS = R"({"os":"linux"})";
  EXPECT_EQ(run(manifest(noRootFS), noRootFS), "unsupported image rootfs");
  // Two diff IDs against the manifest's one layer are refused.
  const std::string twoIDs = testing::Config({"sha256:a", "sha256:b"});
  EXPECT_EQ(run(manifest(twoIDs), twoIDs), "unsupported image rootfs");
  // History given as an object and not as an array is refused.
  const std::string history = config(R"(,"history":{})");
  EXPECT_EQ(run(manifest(history), history), "invalid OCI history");
}

TEST_F(OverlayTest, FilesThatChangeBetweenTheirStatusAndTheirCopy) {
  // The kernel's own files: /proc reports size 0 and then has content; /sys reports a page and
  // has less.
  EXPECT_EQ(overlayError({{"/proc/self/stat", "/stat", {}}}), "sync file grew while reading");
  const std::string sys = "/sys/kernel/mm/transparent_hugepage/enabled";
  if (fs::exists(sys)) {
    EXPECT_EQ(overlayError({{sys, "/thp", {}}}), "sync file changed while reading");
  }
}

TEST_F(OverlayTest, ContentOverTheLimitIsRefused) {
  const fs::path big = src_.Path() / "big";
  { std::ofstream(big).close(); }
  // One byte over the 256 MiB of kMaxSyncBytes. resize_file makes the file this long without
  // writing any content.
  fs::resize_file(big, (std::uint64_t{256} << 20) + 1);
  EXPECT_EQ(overlayError({{big.string(), "/big", {}}}),
            "sync exceeds 256 MiB; build/import a base image instead");
}

}  // namespace
}  // namespace molv::localdev
