/*
 * Fills a vector from OpenSSL's RAND_bytes, at most INT_MAX bytes per call, because its length
 * argument is an int. A failure becomes an Error carrying the oldest queued reason. RandomHex
 * hex-encodes the bytes.
 */
#include "crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "core/encoding.h"
#include "core/error.h"

namespace molv::crypto {

std::vector<std::uint8_t> RandomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    auto chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(out.data() + done, chunk) != 1) {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
      throw Error(std::string("random source: ") +
                  (reason != nullptr ? reason : "unknown OpenSSL error"));
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::string RandomHex(std::size_t n) { return encoding::HexEncode(RandomBytes(n)); }

}  // namespace molv::crypto
