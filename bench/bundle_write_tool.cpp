// Writes one preload bundle from cache files listed as "<digest> <path>" lines and prints the
// seconds the write took, for bench/bundle_write.py.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "core/context.h"
#include "platform/file.h"
#include "provisionapp/bundle.h"
#include "provisionapp/testing/release.h"

// Only OUTPUT and LIST are accepted. A wrong argument count exits with 2, and any std::exception
// raised while reading the list or writing the bundle prints its message and exits with 1.
int main(int argc, char** argv) {
  using namespace molv;
  if (argc != 3) {
    std::cerr << "usage: molv_bundle_write OUTPUT LIST\n";
    return 2;
  }
  try {
    // One key signs the index's release here and supplies the public key passed to Write, so the
    // release is checked against the key that signed it.
    provisionapp::testing::ReleaseKey key;
    provisionapp::Index index;
    index.SchemaVersion = 1;
    index.Release = key.Sign(provisionapp::testing::OneServiceManifest(
        "registry.example/team/app@sha256:" + std::string(64, 'a')));
    provisionapp::ObjectFiles files;
    std::ifstream list(argv[2]);
    std::string digest, path;
    // Reads whitespace-separated digest/path pairs until extraction fails. A trailing lone digest
    // is dropped.
    while (list >> digest >> path) {
      // The size is taken from the file itself. A repeated digest adds a second index entry, while
      // the files map keeps only the last path.
      const auto size = static_cast<std::int64_t>(platform::Lstat(path).Size);
      index.Objects.push_back({digest, size});
      files[digest] = path;
    }
    // The clock starts after the list is read, so only Write is timed.
    const auto start = std::chrono::steady_clock::now();
    const provisionapp::Descriptor d =
        provisionapp::Write(Context::Background(), argv[1], files, key.Public(), index);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Prints one line: seconds to three decimals, the bundle's byte count, then the descriptor's
    // SHA-256 text.
    std::printf("%.3f %lld %s\n", took.count(), static_cast<long long>(d.Bytes), d.SHA256.c_str());
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
