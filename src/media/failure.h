#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

// The records of a failed card write: the elevated child's failure record, the failure a setup
// keeps, and the pieces that carry a writer process's own output along with its failure.
namespace molv::media {

inline constexpr std::size_t kFlashFailureTextBytes = 1024;
inline constexpr std::size_t kRetainedTextBytes = 2048;

// What the elevated child leaves when its write fails.
struct provisionFlashFailure {
  bool flashed = false;
  std::string error;
};

// clang-format off
inline constexpr auto JsonFields(const provisionFlashFailure*) {
  return json::Fields(json::Member("flashed", &provisionFlashFailure::flashed),
                      json::Member("error", &provisionFlashFailure::error));
}
// clang-format on

// The first bytes of text, at most limit of them, never ending inside a UTF-8 character: a cut
// character would come back as U+FFFD and make the text longer than the limit.
std::string provisionTextHead(std::string_view text, std::size_t limit);

// The child's failure record of a failed write.
provisionFlashFailure provisionFailureRecord(const std::exception& failure);

// The last 2,048 bytes written to it.
class provisionOutputTail {
 public:
  std::size_t Write(std::string_view p);
  std::string String() const { return held_; }

 private:
  std::string held_;
};

// A writer process's failure with the output it left.
class provisionWriterError : public Error {
 public:
  provisionWriterError(std::string message, std::exception_ptr cause, std::string details)
      : Error(std::move(message), std::move(cause)), details_(std::move(details)) {}
  const std::string& Details() const noexcept { return details_; }

 private:
  std::string details_;
};

// Keeps the failure of a setup's write as a new private file "flash-failure-<16 hex>.json" in
// setupDir.
void retainProvisionFlashFailure(const std::string& setupDir, const std::exception& failure,
                                 const std::string& imageSHA256);

}  // namespace molv::media
