// Origins and URLs come from the command line, the environment and the profile file: whatever
// the parser accepts must be free of control characters and say the same when rebuilt from its
// parts, and the origin check must agree with the parts it is made of.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/url.h"

namespace {

namespace url = molv::url;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::optional<url::URL> tryParse(std::string_view text) {
  try {
    return url::Parse(text);
  } catch (const molv::Error&) {
    return std::nullopt;
  }
}

// The URL written back from its parts, without user information (which the parts do not keep).
std::string rebuild(const url::URL& u) {
  std::string out = u.Scheme + "://";
  out += u.Host.find(':') != std::string::npos ? "[" + u.Host + "]" : u.Host;
  if (!u.Port.empty()) out += ":" + u.Port;
  out += u.Path;
  if (u.HasQuery) out += "?" + u.Query;
  if (u.HasFragment) out += "#" + u.Fragment;
  return out;
}

bool sameParts(const url::URL& a, const url::URL& b) {
  return a.Scheme == b.Scheme && a.Host == b.Host && a.Port == b.Port && a.Path == b.Path &&
         a.HasQuery == b.HasQuery && a.Query == b.Query && a.HasFragment == b.HasFragment &&
         a.Fragment == b.Fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tryParse(text);
  auto origin = url::CheckOrigin(text);

  if (parsed) {
    for (char c : text) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    for (char c : parsed->Port) check(c >= '0' && c <= '9');
    for (char c : parsed->Scheme) check(!(c >= 'A' && c <= 'Z'));
    // Only a URL with an authority can be written back as scheme://host...; "https:s/x" parses
    // with no host and would gain one.
    if (!parsed->Host.empty()) {
      auto again = tryParse(rebuild(*parsed));
      check(again.has_value() && sameParts(*parsed, *again));
    }
  }

  if (origin == url::OriginCheck::Invalid) {
    check(!parsed || parsed->Host.empty() || parsed->HasUser || !parsed->Path.empty() ||
          parsed->HasQuery || parsed->HasFragment);
    return 0;
  }
  // Ok and NeedsHTTPS both mean a bare origin that parsed.
  check(parsed && !parsed->Host.empty() && !parsed->HasUser && parsed->Path.empty() &&
        !parsed->HasQuery && !parsed->HasFragment);
  bool secure =
      parsed->Scheme == "https" || (parsed->Scheme == "http" && url::IsLoopbackHost(parsed->Host));
  check(secure == (origin == url::OriginCheck::Ok));
  check(url::CheckOrigin(rebuild(*parsed)) == origin);
  return 0;
}
