#pragma once

// What every user of OpenSSL in the program shares: owning pointers for its objects and the text
// of its last error. Header-only, so that the packages that call OpenSSL themselves (net's TLS
// settings, tests) use the same forms.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace molv::crypto::openssl {

// Frees with the library's own function: Ptr<X509, X509_free>.
template <auto F>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};
template <typename T, auto F>
using Ptr = std::unique_ptr<T, Deleter<F>>;

using BIOPtr = Ptr<BIO, BIO_free>;
using BignumPtr = Ptr<BIGNUM, BN_free>;
using CertPtr = Ptr<X509, X509_free>;
using ExtensionPtr = Ptr<X509_EXTENSION, X509_EXTENSION_free>;
using KeyPtr = Ptr<EVP_PKEY, EVP_PKEY_free>;
using MDContextPtr = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using NamePtr = Ptr<X509_NAME, X509_NAME_free>;

// The reason of the oldest queued error, or "unknown OpenSSL error"; the queue is left empty.
inline std::string ErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "unknown OpenSSL error";
}

// The step that failed, with the reason OpenSSL gives.
[[noreturn]] inline void Fail(std::string_view step) {
  throw Error(std::string(step) + ": " + ErrorText());
}

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace molv::crypto::openssl
