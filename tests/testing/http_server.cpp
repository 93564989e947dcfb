#include "testing/http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/ascii.h"

namespace molv::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Copies the memory BIO's contents; the data pointer belongs to the BIO, so the copy has to be
// made before the BIO is freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string certPEM(X509* cert) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
  return bioText(bio.get());
}

std::string keyPEM(EVP_PKEY* key) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  return bioText(bio.get());
}

std::string certDER(X509* cert) {
  // The first call, with no output, only measures; the second writes into the string and advances
  // p.
  int len = i2d_X509(cert, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

Cert readCert(const std::string& pem) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  return cert;
}

Key readKey(const std::string& pem) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

// The issuer goes into the context so that extensions such as the authority key identifier can be
// taken from it.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes an unsigned X.509 v3 certificate, valid from an hour ago to a day ahead, with only a
// common name; callers set the issuer and extensions and then sign.
Cert newCert(EVP_PKEY* key, const std::string& commonName, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name,
                             "CN",
                             MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1,
                             -1,
                             0);
  return cert;
}

Certificate finish(X509* cert, EVP_PKEY* key) {
  return Certificate{certPEM(cert), keyPEM(key), certDER(cert)};
}

}  // namespace

Certificate MakeAuthority(const std::string& commonName) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "keygen");
  static long serial = 1;
  Cert cert = newCert(key.get(), commonName, serial++);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The server certificate's keyid:always authority identifier copies this subject key identifier.
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return finish(cert.get(), key.get());
}

Certificate MakeServerCertificate(const Certificate& ca) {
  Cert caCert = readCert(ca.certPEM);
  Key caKey = readKey(ca.keyPEM);
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "keygen");
  Cert cert = newCert(key.get(), "127.0.0.1", 100);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  // The loopback IP and localhost names, with serverAuth use, let clients that reach the test
  // server by either name verify it.
  addExtension(cert.get(), caCert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0, "sign");
  return finish(cert.get(), key.get());
}

Certificate MakeSelfSignedEd25519(const std::string& commonName) {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  check(key != nullptr, "keygen");
  Cert cert = newCert(key.get(), commonName, 7);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  check(X509_sign(cert.get(), key.get(), nullptr) > 0, "sign");
  return finish(cert.get(), key.get());
}

struct TestServer::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Recorded> requests;
  int connections = 0;

  // Reads requests off one connection and answers each from the script, until either side ends it.
  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, int id, std::string clientCert) {
    std::string buf;
    while (true) {
      // head is the length up to and including the blank line; read_until may have read past it
      // into the body or into the next request.
      std::size_t head = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
      std::size_t length = 0;
      std::string lowerHead = buf.substr(0, head);
      lowerHead = ascii::ToLower(lowerHead);
      // The header block is lowered so the header name matches in any case. 17 is the length of
      // the searched text, which leaves stoul at the value, and stoul skips its leading spaces.
      // With no such header, the body length is 0.
      if (auto at = lowerHead.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(lowerHead.substr(at + 17));
      }
      // Reads only the body bytes not yet buffered: for head 100, length 20 and 110 bytes in buf,
      // exactly 10 more.
      if (buf.size() < head + length) {
        co_await asio::async_read(stream,
                                  asio::dynamic_buffer(buf),
                                  asio::transfer_exactly(head + length - buf.size()),
                                  asio::use_awaitable);
      }
      std::string raw = buf.substr(0, head + length);
      // Bytes past this request stay in buf for the next turn of the loop, so pipelined requests
      // are kept apart.
      buf.erase(0, head + length);
      {
        std::lock_guard lock(mu);
        requests.push_back({raw, id, clientCert});
      }
      // The notify comes after the lock is dropped; WaitForRequests wakes and checks the count
      // again.
      cv.notify_all();
      Reply reply = handler(raw);
      co_await asio::async_write(stream, asio::buffer(reply.bytes), asio::use_awaitable);
      // A stalling reply keeps reading and discarding without answering until a read fails, and
      // that exception ends this connection's coroutine.
      if (reply.stall) {
        std::array<char, 256> sink;
        while (true) co_await stream.async_read_some(asio::buffer(sink), asio::use_awaitable);
      }
      if (reply.close) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket, int id) {
    if (!tls) {
      co_await serve(socket, id, {});
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::string clientCert;
    // The get1 call returns its own reference, which is freed once the DER copy is taken; with no
    // client certificate, clientCert stays empty.
    if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
      clientCert = certDER(peer);
      X509_free(peer);
    }
    co_await serve(stream, id, clientCert);
  }

  asio::awaitable<void> acceptLoop() {
    while (true) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      int id;
      {
        std::lock_guard lock(mu);
        id = ++connections;
      }
      // Each connection runs as its own detached coroutine on the same io, so accepting goes on
      // while sessions are served.
      asio::co_spawn(io, session(std::move(socket), id), asio::detached);
    }
  }
};

TestServer::TestServer(Handler handler, std::optional<ServerTLS> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->chainPEM));
    impl_->tls->use_private_key(asio::buffer(tls->keyPEM), asio::ssl::context::pem);
    if (tls->requireClientCert) {
      // With verify_fail_if_no_peer_cert, a client without a certificate fails the handshake,
      // while the callback accepts any certificate the client does send.
      impl_->tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
      // The test looks at the certificate itself; any client certificate gets through.
      impl_->tls->set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });
    }
  }
  // Port 0 makes the system choose a free port; the acceptor is listening before the constructor
  // returns, so Port and Origin work at once.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

TestServer::~TestServer() {
  // Stopping io ends run on the server thread, and the join waits for that thread before the Impl
  // is destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

int TestServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestServer::Origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port());
}

std::vector<Recorded> TestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int TestServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool TestServer::WaitForRequests(std::size_t n) const {
  std::unique_lock lock(impl_->mu);
  // Waits at most 30 seconds and returns false if fewer than n requests have arrived by then.
  return impl_->cv.wait_for(
      lock, std::chrono::seconds(30), [&] { return impl_->requests.size() >= n; });
}

std::string TestServer::Response(int status, const std::string& reason,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body) {
  // An empty reason leaves just the status code on the status line; Content-Length is always added
  // from the body's size.
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + (reason.empty() ? "" : " " + reason) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

}  // namespace molv::testing
