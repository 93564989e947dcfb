/*
 * Drives the HTTP client's TLS against a local TestServer. The tests cover where trust comes from,
 * host name matching, what the peer check receives, the peer check's order relative to chain
 * verification, how its errors are carried out, client certificates, and the handshake time limit.
 * The fixture makes two authorities, a server certificate issued by the first, and one trust file
 * per authority. SSL_CERT_DIR points at an empty folder, so each case's SSL_CERT_FILE is its only
 * source of trust.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/error.h"
#include "net/http.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::net {
namespace {

using testing::Certificate;
using testing::ErrorOf;
using testing::Reply;
using testing::ScopedEnv;
using testing::ServerTLS;
using testing::TestServer;

// Every request gets the body "secure", which the tests compare against to show that a request got
// through.
TestServer::Handler ok() {
  return [](const std::string&) { return Reply{TestServer::Response(200, "OK", {}, "secure")}; };
}

// A folder of its own for the test's trust files, removed afterwards.
class TrustDir {
 public:
  // The empty subfolder is created up front so that Empty() names a folder that exists and holds
  // no certificates.
  TrustDir() { std::filesystem::create_directories(dir_.Path() / "empty"); }
  std::string Write(const std::string& name, const std::string& text) {
    auto file = dir_.Path() / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  std::string Empty() const { return (dir_.Path() / "empty").string(); }

 private:
  ::molv::testing::TempDir dir_{"net-tls"};
};

// With no proxy, requests go straight to the local server.
ClientOptions options() {
  ClientOptions o;
  o.redirectRefusal = "tls redirect refused";
  o.proxy = ProxyMode::None;
  return o;
}

class ClientTLSTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order. dir_ therefore exists before the trust files are
  // written into it, and ca_ exists before leaf_ is issued from it.
  ClientTLSTest()
      : ca_(testing::MakeAuthority("molv test authority")),
        other_(testing::MakeAuthority("someone else")),
        leaf_(testing::MakeServerCertificate(ca_)),
        caFile_(dir_.Write("ca.pem", ca_.certPEM)),
        otherFile_(dir_.Write("other.pem", other_.certPEM)) {}

  TrustDir dir_;
  Certificate ca_;
  Certificate other_;
  Certificate leaf_;
  std::string caFile_;
  std::string otherFile_;
  // The system store stays out of the way of the test's own authorities.
  ScopedEnv certDir_{"SSL_CERT_DIR", dir_.Empty()};
};

// Only the two trusted cases reach the server, which is why two requests are counted at the end.
// With SSL_CERT_FILE unset and the empty certificate folder, nothing is trusted. The second case
// expects the server certificate to be accepted under localhost as well as under the origin's
// address.
TEST_F(ClientTLSTest, TrustComesFromSSLCertFile) {
  TestServer server(ok(), ServerTLS{leaf_.certPEM, leaf_.keyPEM});
  struct Case {
    std::optional<std::string> certFile;
    std::string origin;
    bool trusted;
  };
  const Case cases[] = {
      {caFile_, server.Origin(), true},
      {caFile_, "https://localhost:" + std::to_string(server.Port()), true},
      {otherFile_, server.Origin(), false},
      {std::nullopt, server.Origin(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.certFile.value_or("(unset)") + " " + c.origin);
    ScopedEnv certFile("SSL_CERT_FILE", c.certFile);
    Client client(options());
    if (c.trusted) {
      auto response = client.Do(Context::Background(), Request("GET", c.origin + "/v1"));
      EXPECT_EQ(response.ReadBody(100).bytes, "secure");
    } else {
      std::string error =
          ErrorOf([&] { client.Do(Context::Background(), Request("GET", c.origin + "/v1")); });
      // Comparing rfind at position 0 with 0 checks a prefix: the error must start with the
      // capitalized method and the quoted URL.
      EXPECT_EQ(error.rfind("Get \"" + c.origin + "/v1\": ", 0), 0u) << error;
      EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    }
  }
  EXPECT_EQ(server.Requests().size(), 2u);
}

// The certificate is trusted, so only the name check can fail. Configure hands the host to chain
// verification, and the handshake ends before any request reaches the server.
TEST_F(ClientTLSTest, NameMustMatchTheCertificate) {
  // Trusted, but issued to a name that is not the server's address.
  Certificate selfSigned = testing::MakeSelfSignedEd25519("device");
  TestServer server(ok(), ServerTLS{selfSigned.certPEM, selfSigned.keyPEM});
  ScopedEnv certFile("SSL_CERT_FILE", dir_.Write("self.pem", selfSigned.certPEM));
  Client client(options());
  std::string error =
      ErrorOf([&] { client.Do(Context::Background(), Request("GET", server.Origin())); });
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  EXPECT_EQ(server.Requests().size(), 0u);
}

// With chain verification off, only the peer check judges the server. Closing idle connections
// forces a second connection, so the check should run once per handshake and see the single DER
// certificate the server sent.
TEST_F(ClientTLSTest, PeerCheckSeesTheChainAsSent) {
  Certificate device = testing::MakeSelfSignedEd25519("device");
  TestServer server(ok(), ServerTLS{device.certPEM, device.keyPEM});
  ClientOptions o = options();
  o.tls.minVersion = TLSVersion::TLS13;
  o.tls.verifyChain = false;
  std::vector<std::vector<std::string>> seen;
  o.tls.peerCheck = [&](std::span<const std::string> chain) {
    seen.emplace_back(chain.begin(), chain.end());
  };
  Client client(o);
  EXPECT_EQ(client.Do(Context::Background(), Request("GET", server.Origin())).ReadBody(10).bytes,
            "secure");
  // A new connection is a full handshake again, not a resumed session.
  client.CloseIdleConnections();
  client.Do(Context::Background(), Request("GET", server.Origin())).ReadBody(10);
  EXPECT_EQ(server.Connections(), 2);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& chain : seen) {
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_TRUE(chain[0] == device.certDER);
  }
}

// The server sends its leaf and the authority. When the trusted authority is configured, the check
// sees both certificates. Under the other authority, chain verification fails first and the check
// is never called.
TEST_F(ClientTLSTest, PeerCheckRunsAfterChainVerification) {
  std::string chainPEM = leaf_.certPEM + ca_.certPEM;
  TestServer server(ok(), ServerTLS{chainPEM, leaf_.keyPEM});
  struct Case {
    std::string certFile;
    bool checked;
  };
  const Case cases[] = {{caFile_, true}, {otherFile_, false}};
  for (const auto& c : cases) {
    ScopedEnv certFile("SSL_CERT_FILE", c.certFile);
    ClientOptions o = options();
    int calls = 0;
    std::size_t length = 0;
    o.tls.peerCheck = [&](std::span<const std::string> chain) {
      ++calls;
      length = chain.size();
    };
    Client client(o);
    std::string error =
        ErrorOf([&] { client.Do(Context::Background(), Request("GET", server.Origin())); });
    EXPECT_EQ(calls, c.checked ? 1 : 0);
    if (c.checked) {
      // This is the text the test expects when the request succeeds.
      EXPECT_EQ(error, "(no error)");
      EXPECT_EQ(length, 2u);
    }
  }
}

// The thrown Error travels from the peer check through the handshake to Do. Its text should follow
// the method and URL prefix unchanged, and no request ever reaches the server.
TEST_F(ClientTLSTest, PeerCheckErrorIsCarriedOutUnchanged) {
  Certificate device = testing::MakeSelfSignedEd25519("device");
  TestServer server(ok(), ServerTLS{device.certPEM, device.keyPEM});
  for (std::string text : {"device identity missing", "device identity does not match Molvex"}) {
    ClientOptions o = options();
    o.tls.verifyChain = false;
    o.tls.peerCheck = [&](std::span<const std::string>) { throw Error(text); };
    Client client(o);
    std::string url = server.Origin() + "/v1/hello";
    EXPECT_EQ(ErrorOf([&] { client.Do(Context::Background(), Request("POST", url, "{}")); }),
              "Post \"" + url + "\": " + text);
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

// The server, built with ServerTLS's third field set, records the certificate each client
// presents. A client without one is expected to fail without adding a request.
TEST_F(ClientTLSTest, ClientCertificateIsPresented) {
  Certificate mine = testing::MakeSelfSignedEd25519("operator");
  ServerTLS tls{leaf_.certPEM, leaf_.keyPEM, true};
  TestServer server(ok(), tls);
  ScopedEnv certFile("SSL_CERT_FILE", caFile_);
  ClientOptions o = options();
  o.tls.minVersion = TLSVersion::TLS13;
  o.tls.certificatePEM = mine.certPEM;
  o.tls.privateKeyPEM = mine.keyPEM;
  Client client(o);
  EXPECT_EQ(client.Do(Context::Background(), Request("GET", server.Origin())).ReadBody(10).bytes,
            "secure");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(server.Requests()[0].clientCert == mine.certDER);

  Client without(options());
  EXPECT_NE(ErrorOf([&] { without.Do(Context::Background(), Request("GET", server.Origin())); }),
            "(no error)");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The errors should come from building the Client, before any request is made. A certificate with
// an empty key is still loaded, because loading is skipped only when both are empty.
TEST_F(ClientTLSTest, ClientCertificateThatDoesNotLoadIsRefused) {
  Certificate mine = testing::MakeSelfSignedEd25519("operator");
  Certificate another = testing::MakeSelfSignedEd25519("operator");
  struct Case {
    std::string cert;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"not pem", mine.keyPEM, "tls: failed to find any PEM data in certificate input"},
      {mine.certPEM, "", "tls: failed to find any PEM data in key input"},
      {mine.certPEM, another.keyPEM, "tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    ClientOptions o = options();
    o.tls.certificatePEM = c.cert;
    o.tls.privateKeyPEM = c.key;
    EXPECT_EQ(ErrorOf([&] { Client client(o); }), c.error);
  }
}

// An https URL aimed at a plain server gets no answer to its hello, so only the 100 ms limit ends
// the attempt, with this exact text.
TEST_F(ClientTLSTest, HandshakeTimeLimit) {
  // A plain server never answers the client's hello.
  TestServer silent(ok());
  ClientOptions o = options();
  o.tlsHandshakeTimeout = std::chrono::milliseconds(100);
  Client client(o);
  std::string url = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  EXPECT_EQ(ErrorOf([&] { client.Do(Context::Background(), Request("GET", url)); }),
            "Get \"" + url + "\": net/http: TLS handshake timeout");
}

}  // namespace
}  // namespace molv::net
