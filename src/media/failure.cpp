/*
 * Builds the failure records of a card write. These are a short record for the elevated child, a
 * running tail of a writer's output, and a retained JSON file that keeps a setup's failure beside
 * its image digest. Error texts come from Text for an Error and from what() for any other
 * exception.
 */
#include "media/failure.h"

#include "core/text.h"
#include "crypto/random.h"
#include "operator/output.h"
#include "platform/file.h"

namespace molv::media {

namespace {

// The defaults mark the record as a schema 1 failure that is not safe to remove, and each failure
// fills in only the digest and the texts.
struct retainedFailure {
  std::int64_t schemaVersion = 1;
  bool failed = true;
  bool safeToRemove = false;
  std::string imageSHA256;
  std::string error;
  std::string details;
};

// clang-format off
inline constexpr auto JsonFields(const retainedFailure*) {
  using R = retainedFailure;
  return json::Fields(json::Member("schemaVersion", &R::schemaVersion),
                      json::Member("failed", &R::failed),
                      json::Member("safeToRemove", &R::safeToRemove),
                      json::Member("imageSHA256", &R::imageSHA256),
                      json::Member("error", &R::error),
                      json::Member("details", &R::details));
}
// clang-format on

std::string_view textOf(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return err->Text();
  return e.what();
}

}  // namespace

std::string provisionTextHead(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With limit 4 on "abcé", the 4-byte prefix ends in the first byte of é and is cut back to
  // "abc".
  return std::string(text.substr(0, text::CompleteUTF8Prefix(text.substr(0, limit))));
}

provisionFlashFailure provisionFailureRecord(const std::exception& failure) {
  return {.error = provisionTextHead(textOf(failure), kFlashFailureTextBytes)};
}

std::size_t provisionOutputTail::Write(std::string_view p) {
  // Holding 2000 bytes and given 100, the last 1948 held bytes are kept and the 100 appended, 2048
  // in all. A write of 2048 bytes or more is replaced by its own last 2048. The full size is
  // returned, so every write counts as accepted.
  if (p.size() < kRetainedTextBytes) {
    const std::size_t keep = std::min(held_.size(), kRetainedTextBytes - p.size());
    held_ = held_.substr(held_.size() - keep);
    held_ += p;
  } else {
    held_ = std::string(p.substr(p.size() - kRetainedTextBytes));
  }
  return p.size();
}

void retainProvisionFlashFailure(const std::string& setupDir, const std::exception& failure,
                                 const std::string& imageSHA256) {
  const std::string name = "flash-failure-" + crypto::RandomHex(8) + ".json";
  const std::string_view text = textOf(failure);
  std::string_view details;
  if (const auto* writer = FindError<provisionWriterError>(failure)) details = writer->Details();
  // The details keep their last 2048 bytes, while the error text keeps its first 2048.
  if (details.size() > kRetainedTextBytes)
    details = details.substr(details.size() - kRetainedTextBytes);
  const retainedFailure record{
      .imageSHA256 = imageSHA256,
      .error = text::DisplayFilter(text.substr(0, std::min(text.size(), kRetainedTextBytes))),
      .details = text::DisplayFilter(details)};
  op::PrivateOutput(platform::Join(setupDir, name), record);
}

}  // namespace molv::media
