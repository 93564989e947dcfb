/*
 * Tests, on POSIX, the target's ssh arguments and their checks, the refusal of oversized requests,
 * developer key generation and the reading of private configuration files. The TargetFiles fixture
 * gives each test a temporary directory, a private known-hosts file in it and a valid target
 * pinned to that file. Each test changes one thing at a time and compares the result or the error
 * text, with "(no error)" expected where nothing throws.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "crypto/x509.h"
#include "localdev/target.h"
#include "testing/testing.h"

namespace molv::localdev {
namespace {

class TargetFiles : public ::testing::Test {
 protected:
  // Writes the text to a new file in the temporary directory, then sets mode 0600 so the file
  // counts as private; tests that want a shared file loosen the mode afterwards.
  std::string privateFile(const std::string& name, const std::string& text = "x") {
    const std::string path = dir_.File(name);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // A target that passes every SSH check, so each case below can break exactly one member.
  Target target() {
    Target t;
    t.Version = 1;
    t.Host = "device.local";
    t.User = "dev";
    t.Port = 2222;
    t.KnownHosts = knownHosts_;
    t.HostKeyAlias = "molv-device";
    t.DeveloperKey = dir_.File("key.json");
    return t;
  }

  testing::TempDir dir_;
  // Initialized after dir_ because it is declared after it, so the directory exists when this file
  // is written.
  std::string knownHosts_ = privateFile("known_hosts");
};

// The full ssh command line the tests expect: fixed options, the quoted known-hosts path, the
// port, any identity arguments, then the destination and the remote command.
std::vector<std::string> expectedArgs(const std::string& knownHosts,
                                      const std::vector<std::string>& identity) {
  std::vector<std::string> args{"-F",
                                "/dev/null",
                                "-T",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "StrictHostKeyChecking=yes",
                                "-o",
                                "UserKnownHostsFile=\"" + knownHosts + "\"",
                                "-o",
                                "GlobalKnownHostsFile=/dev/null",
                                "-o",
                                "HostKeyAlias=molv-device",
                                "-o",
                                "ForwardAgent=no",
                                "-o",
                                "ClearAllForwardings=yes",
                                "-o",
                                "ConnectTimeout=10",
                                "-p",
                                "2222"};
  // Identity arguments sit between the port and user@host, and SSHArgs must put them there.
  args.insert(args.end(), identity.begin(), identity.end());
  args.insert(args.end(),
              {"dev@device.local", "/usr/libexec/molvex/molvex-host --development-stdio"});
  return args;
}

TEST_F(TargetFiles, ArgumentsInTheirOrder) {
  EXPECT_EQ(target().SSHArgs(), expectedArgs(knownHosts_, {}));
  Target withIdentity = target();
  withIdentity.IdentityFile = privateFile("id_ed25519");
  EXPECT_EQ(
      withIdentity.SSHArgs(),
      expectedArgs(knownHosts_, {"-i", withIdentity.IdentityFile, "-o", "IdentitiesOnly=yes"}));
  // Backslashes become slashes; a quote or control character is escaped inside the quotes.
  Target odd = target();
  odd.KnownHosts = privateFile("a\\b \"c\"\x01");
  // Index 8 is the UserKnownHostsFile value, counting -F as 0.
  EXPECT_EQ(odd.SSHArgs()[8], "UserKnownHostsFile=\"" + dir_.File("a/b \\\"c\\\"\\x01") + "\"");
}

TEST_F(TargetFiles, ChecksInTheirOrder) {
  const std::string shared = privateFile("shared");
  ::chmod(shared.c_str(), 0644);
  // Each case changes a valid target once and names the exact error SSHArgs must throw, or "(no
  // error)".
  struct Case {
    std::string name;
    void (*change)(Target&, const std::string& shared);
    std::string error;
  } cases[] = {
      {"version 2",
       [](Target& t, const std::string&) { t.Version = 2; },
       "invalid local SSH target"},
      {"version 2 and no pin",
       [](Target& t, const std::string&) { t.Version = 2, t.KnownHosts = ""; },
       "invalid local SSH target"},
      {"capital in user",
       [](Target& t, const std::string&) { t.User = "Dev"; },
       "invalid local SSH target"},
      {"user too long",
       [](Target& t, const std::string&) { t.User = std::string(33, 'a'); },
       "invalid local SSH target"},
      {"port 0", [](Target& t, const std::string&) { t.Port = 0; }, "invalid local SSH target"},
      {"port 65536",
       [](Target& t, const std::string&) { t.Port = 65536; },
       "invalid local SSH target"},
      {"host as option",
       [](Target& t, const std::string&) { t.Host = "-oProxyCommand=x"; },
       "invalid local SSH target"},
      {"host with user",
       [](Target& t, const std::string&) { t.Host = "a@b"; },
       "invalid local SSH target"},
      {"empty alias",
       [](Target& t, const std::string&) { t.HostKeyAlias = ""; },
       "invalid local SSH target"},
      {"empty pin",
       [](Target& t, const std::string&) { t.KnownHosts = ""; },
       "private pinned SSH file required"},
      {"relative pin",
       [](Target& t, const std::string&) { t.KnownHosts = "known_hosts"; },
       "private pinned SSH file required"},
      {"shared pin",
       [](Target& t, const std::string& s) { t.KnownHosts = s; },
       "private pinned SSH file required"},
      {"missing identity",
       [](Target& t, const std::string& s) { t.IdentityFile = s + ".none"; },
       "private pinned SSH file required"},
      {"shared identity",
       [](Target& t, const std::string& s) { t.IdentityFile = s; },
       "private pinned SSH file required"},
      {"IPv6 host", [](Target& t, const std::string&) { t.Host = "fd00::1"; }, "(no error)"},
      {"IPv6 loopback",
       [](Target& t, const std::string&) { t.Host = "::1"; },
       "invalid local SSH target"},
      {"longest user",
       [](Target& t, const std::string&) { t.User = "_" + std::string(31, '-'); },
       "(no error)"},
      {"port 65535", [](Target& t, const std::string&) { t.Port = 65535; }, "(no error)"},
  };
  // Boundaries are tested both ways: a 33-byte user fails where a 32-byte one passes, port 65536
  // fails where 65535 passes, and fd00::1 passes while ::1 fails. With version 2 and no pin, the
  // target error comes before the pin error.
  for (const auto& c : cases) {
    Target t = target();
    c.change(t, shared);
    EXPECT_EQ(testing::ErrorOf([&] { t.SSHArgs(); }), c.error) << c.name;
  }
}

// A request that cannot be sent fails before ssh starts.
TEST_F(TargetFiles, RequestTooLarge) {
  devwire::Request request;
  request.Version = 1;
  // A 64500-byte operation pushes the encoded request past devwire::kMaxRequestBytes, so Call
  // fails with the too-large message even though the target is valid.
  request.Operation = std::string(64500, 'x');
  EXPECT_EQ(testing::ErrorOf([&] { target().Call(Context::Background(), request); }),
            "local request too large");
  request.Operation = "status";
  // With a small request, Call reports an invalid port as the target error.
  Target bad = target();
  bad.Port = 0;
  EXPECT_EQ(testing::ErrorOf([&] { bad.Call(Context::Background(), request); }),
            "invalid local SSH target");
}

TEST_F(TargetFiles, KeygenWritesAKeyThatReadsBack) {
  const std::string path = dir_.File("dev.json");
  const Key made = Keygen(path);
  Key read;
  ReadPrivate(path, read);
  EXPECT_EQ(read.Private, made.Private);
  EXPECT_EQ(read.Public, made.Public);
  // The decoded private key is 64 bytes, a seed whose derived Ed25519 public key must equal both
  // its second half and the decoded public field.
  const std::string privateKey = encoding::Base64DecodeStrict(made.Private);
  ASSERT_EQ(privateKey.size(), 64u);
  EXPECT_EQ(crypto::Ed25519PublicKey(privateKey.substr(0, 32)), privateKey.substr(32));
  EXPECT_EQ(encoding::Base64DecodeStrict(made.Public), privateKey.substr(32));
  // A second Keygen on the same path fails rather than overwrite the existing key.
  EXPECT_TRUE(testing::ErrorOf([&] { Keygen(path); }).ends_with("file exists"));
}

TEST_F(TargetFiles, ReadPrivateRefusals) {
  const std::string good = privateFile("good.json", R"({"private":"a","public":"b"})");
  const std::string loose = privateFile("loose.json", R"({"private":"a","public":"b"})");
  ::chmod(loose.c_str(), 0604);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"good.json", "private configuration requires absolute path"},
      {dir_.File("none.json"), "lstat " + dir_.File("none.json") + ": no such file or directory"},
      {loose, "private regular configuration file required"},
      {dir_.Path().string(), "private regular configuration file required"},
      {privateFile("big.json", std::string(65537, ' ')),
       "private regular configuration file required"},
      {privateFile("unknown.json", R"({"private":"a","other":"b"})"),
       "invalid private configuration"},
      {privateFile("two.json", R"({} {})"), "invalid private configuration"},
      {privateFile("type.json", R"({"private":1})"), "invalid private configuration"},
      {good, "(no error)"},
  };
  // The cases follow readPrivateText's order: a relative path, a missing file whose lstat error
  // passes through, a loose mode, a directory, and one byte over the 65536 limit. Three decoding
  // failures follow: an unknown member, two values and a wrong type.
  for (const auto& c : cases) {
    Key key;
    EXPECT_EQ(testing::ErrorOf([&] { ReadPrivate(c.path, key); }), c.error) << c.path;
  }
}

}  // namespace
}  // namespace molv::localdev
