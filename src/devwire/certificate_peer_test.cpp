// The certificate as others see it: python's cryptography and the openssl tool read it, and a
// TLS 1.3 server that asks for a client certificate receives its key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/encoding.h"
#include "crypto/internal/openssl.h"
#include "devwire/certificate.h"
#include "devwire/testing/key.h"
#include "testing/testing.h"

namespace molv::devwire {
namespace {

// Directory of the helper scripts, fixed at build time by the macro.
const std::string kScripts = MOLV_DEVWIRE_SCRIPTS;

// A command whose standard output (and error) is read line by line.
class Command {
 public:
  // Standard error is merged into the pipe so script failures show up in the lines read. If popen
  // fails, pipe_ is null and Started is false.
  explicit Command(const std::string& command) : pipe_(popen((command + " 2>&1").c_str(), "r")) {}
  // Reaps the child even when a test returns early.
  ~Command() { (void)Wait(); }
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  bool Started() const { return pipe_ != nullptr; }
  // The next line without its line feed; empty at the end.
  std::string Line() {
    std::string line;
    char buf[256];
    // fgets reads at most 255 characters at a time, so a longer line is joined across reads. The
    // loop stops at a line feed or at end of output, where a final line without a line feed is
    // returned as it is.
    while (pipe_ != nullptr && std::fgets(buf, sizeof buf, pipe_) != nullptr) {
      line += buf;
      if (line.back() == '\n') {
        line.pop_back();
        break;
      }
    }
    return line;
  }
  std::string Rest() {
    std::string all;
    // Stops when Line returns empty, which happens at end of output and also at a blank line. Each
    // line gets its line feed back, so output "ok" becomes "ok\n".
    for (std::string line = Line(); !line.empty(); line = Line()) all += line + "\n";
    return all;
  }
  // The exit status, once the command has ended.
  int Wait() {
    // A repeated Wait, including the one in the destructor, returns the saved status without
    // closing again.
    if (pipe_ == nullptr) return status_;
    int raw = pclose(pipe_);
    pipe_ = nullptr;
    // A child that did not exit normally, for example one killed by a signal, reports -1.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return status_;
  }

 private:
  FILE* pipe_;
  int status_ = -1;
};

std::string quoted(const std::string& s) {
  std::string out = "'";
  // Each single quote becomes '\'', closing the quote, adding an escaped quote and reopening. For
  // example, a'b becomes 'a'\''b'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

TEST(CertificatePeerTest, OutsideToolsAcceptTheCertificate) {
  const std::string key = testing::NewTransportKey();
  // The certificate is made no earlier than madeAfter and no later than madeBefore; the script
  // gets both bounds.
  const std::time_t madeAfter = std::time(nullptr);
  const TLSCertificate tls = Certificate(key);
  const std::time_t madeBefore = std::time(nullptr);
  ASSERT_EQ(tls.Chain.size(), 1u);

  ::molv::testing::TempDir dir("devwire");
  ASSERT_FALSE(dir.Path().empty());
  const std::filesystem::path der = dir.Path() / "certificate.der";
  {
    std::ofstream out(der, std::ios::binary);
    out << tls.Chain[0];
    ASSERT_TRUE(out.good());
  }
  // The script gets the DER file, the hex of the key's public half (bytes 32 to 63) and the time
  // bounds, and must print only "ok".
  Command check("/usr/bin/python3 " + quoted(kScripts + "/check_certificate.py") + " " +
                quoted(der.string()) + " " + encoding::HexEncode(key.substr(32)) + " " +
                std::to_string(madeAfter) + " " + std::to_string(madeBefore));
  ASSERT_TRUE(check.Started());
  EXPECT_EQ(check.Rest(), "ok\n");
  EXPECT_EQ(check.Wait(), 0);
}

using crypto::openssl::Deleter;

class Socket {
 public:
  // fd_ is -1 if socket fails, which the test asserts against.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

TEST(CertificatePeerTest, PresentedInATLS13Handshake) {
  const std::string key = testing::NewTransportKey();
  const TLSCertificate tls = Certificate(key);
  ASSERT_EQ(tls.Chain.size(), 1u);

  Command peer("/usr/bin/python3 " + quoted(kScripts + "/tls_peer.py"));
  ASSERT_TRUE(peer.Started());
  const std::string portLine = peer.Line();
  // atoi gives 0 for a line that is no number, so the assertion fails and shows the rest of the
  // peer's output.
  const int port = std::atoi(portLine.c_str());
  ASSERT_GT(port, 0) << portLine << peer.Rest();

  std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>> ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_NE(ctx, nullptr);
  // Minimum and maximum are both TLS 1.3, so no other version can be negotiated.
  ASSERT_EQ(SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION), 1);
  ASSERT_EQ(SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION), 1);
  // Only the client's side is under test; the peer's certificate is not judged.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const auto* der = reinterpret_cast<const unsigned char*>(tls.Chain[0].data());
  ASSERT_EQ(SSL_CTX_use_certificate_ASN1(ctx.get(), static_cast<int>(tls.Chain[0].size()), der), 1);
  // Only the 32-byte seed goes to OpenSSL, which derives the public half itself.
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>> privateKey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519,
                                   nullptr,
                                   reinterpret_cast<const unsigned char*>(tls.PrivateKey.data()),
                                   32));
  ASSERT_NE(privateKey, nullptr);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), privateKey.get()), 1);
  // Confirms that the private key matches the certificate before any connection.
  ASSERT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);

  Socket sock;
  ASSERT_GE(sock.Fd(), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock.Fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::unique_ptr<SSL, Deleter<SSL_free>> ssl(SSL_new(ctx.get()));
  ASSERT_NE(ssl, nullptr);
  ASSERT_EQ(SSL_set_fd(ssl.get(), sock.Fd()), 1);
  ASSERT_EQ(SSL_connect(ssl.get()), 1) << peer.Rest();
  EXPECT_EQ(SSL_version(ssl.get()), TLS1_3_VERSION);
  // The peer reads the certificate after the handshake and then closes; wait for that.
  char byte;
  // Blocks until the peer closes, so its report is complete before it is read.
  EXPECT_LE(SSL_read(ssl.get(), &byte, 1), 0);

  // The peer must report the public half of the key it received and the version TLSv1.3.
  EXPECT_EQ(peer.Rest(), "key " + encoding::HexEncode(key.substr(32)) + "\nversion TLSv1.3\n");
  EXPECT_EQ(peer.Wait(), 0);
}

}  // namespace
}  // namespace molv::devwire
