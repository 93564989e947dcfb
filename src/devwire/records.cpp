/*
 * Converts Bytes to and from JSON for the json library. On reading, null yields empty Bytes, a
 * string is base64-decoded and any other kind is refused. On writing, the raw bytes go out as a
 * base64 string. JsonIsEmpty reports when Bytes hold no data.
 */
#include "devwire/records.h"

#include "core/encoding.h"

namespace molv::devwire {

void JsonDecode(json::Reader& r, Bytes& b) {
  if (r.ConsumeNull()) {
    // Resets to empty rather than keeping an earlier value.
    b = Bytes();
    return;
  }
  // Anything that is neither null nor a string is handed to CannotDecode.
  if (r.Peek() != json::Kind::String) r.CannotDecode("[]uint8");
  b = Bytes(encoding::Base64Decode(r.ReadString()));
}

void JsonEncode(json::Writer& w, const Bytes& b) {
  w.WriteString(encoding::Base64Encode(b.Data()));
}

bool JsonIsEmpty(const Bytes& b) { return b.Empty(); }

}  // namespace molv::devwire
