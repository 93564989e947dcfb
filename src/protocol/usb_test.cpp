/*
 * Tests USBProof against vectors read from the shared protocol vector file. Every vector must
 * either verify to its compact identity JSON or fail with its exact message. The valid vector must
 * yield its signed fields, and decodeUSB alone must accept payloads whose fields are invalid but
 * reject each bad encoding. USBProof must also round-trip through JSON.
 */
#include "protocol/usb.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace molv::protocol {
namespace {

// A proof made by make_test_vectors.py, with the error Verify must give or the identity it
// must yield in compact JSON.
struct USBVector {
  std::string Name;
  USBProof Proof;
  // Empty for a proof that must verify; Identity is then compared with json::Encode of the result.
  std::string Error;
  std::string Identity;
};

struct USBVectors {
  std::vector<USBVector> USB;
};

// clang-format off
inline constexpr auto JsonFields(const USBVector*) {
  return json::Fields(json::Member("name", &USBVector::Name),
                      json::Member("proof", &USBVector::Proof),
                      json::Member("error", &USBVector::Error),
                      json::Member("identity", &USBVector::Identity));
}
inline constexpr auto JsonFields(const USBVectors*) {
  return json::Fields(json::Member("usb", &USBVectors::USB));
}
// clang-format on

const std::vector<USBVector>& usbVectors() {
  // Loaded once, on the first call, and shared by every test in the process.
  static const std::vector<USBVector> v = [] {
    std::ifstream in(MOLV_PROTOCOL_VECTORS, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    USBVectors out;
    // The file holds the other protocol vectors too.
    json::Decode(text.str(), out);
    return out.USB;
  }();
  return v;
}

// Finds a vector by name. A missing name throws Error, which fails the calling test.
const USBVector& vector(std::string_view name) {
  for (const auto& c : usbVectors()) {
    if (c.Name == name) return c;
  }
  throw Error("no vector " + std::string(name));
}

TEST(USBProofTest, Vectors) {
  // Stops an empty list from letting the loop pass without checking anything.
  ASSERT_GT(usbVectors().size(), 0u);
  for (const auto& c : usbVectors()) {
    SCOPED_TRACE(c.Name);
    try {
      const USBIdentity id = c.Proof.Verify();
      // Reaching this line means Verify succeeded, so the vector must expect no error.
      EXPECT_EQ(c.Error, "");
      EXPECT_EQ(json::Encode(id), c.Identity);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.Error);
    }
  }
}

TEST(USBProofTest, YieldsTheSignedIdentity) {
  const USBIdentity id = vector("valid").Proof.Verify();
  EXPECT_EQ(id.Version, 1);
  EXPECT_EQ(id.Organization, "acme");
  EXPECT_EQ(id.Project, "kiosk-fleet");
  EXPECT_EQ(id.BatchID, "batch-7");
  EXPECT_EQ(id.Board, "raspberry-pi-5");
  EXPECT_EQ(id.Medium, "sd");
  EXPECT_EQ(id.ID, "s-0123abcd-4567-89ef-0123-456789abcdef");
  std::string nonce;
  // 32 repetitions of "0f" give the 64 hex characters the nonce check needs.
  for (int i = 0; i < 32; ++i) nonce += "0f";
  EXPECT_EQ(id.Nonce, nonce);
  // 44 characters is the padded base64 length of a 32-byte key; 64 is the hex length of a SHA-256
  // digest.
  EXPECT_EQ(id.PublicKey.size(), 44u);
  EXPECT_EQ(id.ClientPublicKey.size(), 44u);
  EXPECT_NE(id.PublicKey, id.ClientPublicKey);
  EXPECT_EQ(id.DeviceID.size(), 64u);
}

TEST(USBProofTest, DecodeChecksOnlyTheEncoding) {
  // An identity that Verify rejects still decodes: the checks of its fields come later.
  USBIdentity id;
  decodeUSB(vector("version 2").Proof.Payload, id);
  // Version 2 gets through decoding; only genuine's Version == 1 check rejects it.
  EXPECT_EQ(id.Version, 2);
  EXPECT_EQ(id.Organization, "acme");

  const struct {
    const char* vectorName;
    const char* error;
  } failures[] = {
      {"8193 characters", "USB metadata exceeds bounds"},
      {"unpadded payload", "invalid USB payload"},
      {"4097 decoded bytes", "invalid USB payload"},
      {"two objects in a row", "invalid USB metadata"},
      {"extra member", "invalid USB metadata"},
  };
  // Each failure is caught at its own stage: the text length before decoding, then base64 and the
  // 4096-byte bound, then strict JSON.
  for (const auto& f : failures) {
    SCOPED_TRACE(f.vectorName);
    USBIdentity out;
    try {
      decodeUSB(vector(f.vectorName).Proof.Payload, out);
      // ADD_FAILURE marks the test as failed without leaving the loop, so the remaining cases
      // still run.
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), f.error);
    }
  }
}

TEST(USBProofTest, JSON) {
  const struct {
    USBProof proof;
    const char* text;
  } cases[] = {
      {{"cGF5", "c2ln", ""}, R"({"payload":"cGF5","signature":"c2ln"})"},
      {{"cGF5", "c2ln", "b"}, R"({"payload":"cGF5","signature":"c2ln","batchProof":"b"})"},
      {{}, R"({"payload":"","signature":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::Encode(c.proof), c.text);
    USBProof back;
    json::DecodeStrict(c.text, back);
    EXPECT_EQ(json::Encode(back), c.text);
  }
}

}  // namespace
}  // namespace molv::protocol
