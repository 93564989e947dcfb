// A test-only driver of the application image fetcher and the bundle writer, for the black-box
// tests against real registries until the provision command lands: fetches the signed release's
// images with one bearer token and writes their bundle, printing the bundle's descriptor.
//
//   preload-fetch-probe ORIGIN CACHE-DIR RELEASE-JSON RELEASE-KEY-BASE64 BOARD TOKEN BUNDLE
#include <iostream>
#include <string>

#include "core/context.h"
#include "core/encoding.h"
#include "core/json.h"
#include "platform/file.h"
#include "platform/signals.h"
#include "provisionapp/bundle.h"
#include "provisionapp/fetch.h"

int main(int argc, char** argv) {
  using namespace molv;
  if (argc != 8) {
    std::cerr << "usage: preload-fetch-probe ORIGIN CACHE-DIR RELEASE-JSON RELEASE-KEY BOARD TOKEN "
                 "BUNDLE\n";
    return 2;
  }
  try {
    Context ctx = Context::WithCancel(Context::Background());
    platform::InterruptScope interrupt(ctx,
                                       platform::InterruptScope::Signals::InterruptOrTerminate);
    protocol::Release release;
    json::Decode(platform::ReadBounded(argv[3], 1 << 20).Data, release);
    const std::string token = argv[6];
    provisionapp::Fetcher fetcher;
    fetcher.RegistryOrigin = argv[1];
    fetcher.CacheDir = argv[2];
    fetcher.Loopback = true;
    fetcher.ReleaseKey = encoding::Base64DecodeStrict(argv[4]);
    fetcher.Board = argv[5];
    fetcher.Credential = [&](const Context&, const std::string&) { return token; };
    fetcher.Progress = [](const std::string& line) { std::cerr << line << "\n"; };
    const auto fetched = fetcher.Fetch(ctx, release);
    const auto descriptor =
        provisionapp::Write(ctx, argv[7], fetched.Files, fetcher.ReleaseKey, fetched.Index);
    std::cout << json::Encode(descriptor) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
