/*
 * Each validator compiles its pattern once into a function-local static RE2 on first call and
 * passes it to full, which succeeds only when the whole text matches. Length limits live in the
 * patterns' counted repetitions, so no separate size checks are made.
 */
#include "protocol/patterns.h"

#include <re2/re2.h>

namespace molv::protocol {

namespace {

bool full(const RE2& re, std::string_view text) {
  // FullMatch anchors both ends, and RE2's $ never matches before a final line break.
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

bool matchCapability(std::string_view text) {
  // One upper-case letter plus up to 63 more allows 1 to 64 characters; "A" matches, while "1A"
  // and "" do not.
  static const RE2 re("[A-Z][A-Z0-9_]{0,63}");
  return full(re, text);
}

bool matchEnvironmentName(std::string_view text) {
  // Unlike capabilities, a leading underscore is allowed, so "_X" matches.
  static const RE2 re("[A-Z_][A-Z0-9_]{0,63}");
  return full(re, text);
}

bool matchHealthExecutable(std::string_view text) {
  // There is no length bound, and "/" alone fails because at least one character must follow the
  // slash.
  static const RE2 re("/[A-Za-z0-9_./+-]+");
  return full(re, text);
}

bool matchBoard(std::string_view text) {
  static const RE2 re("[a-z][a-z0-9-]{0,63}");
  return full(re, text);
}

bool matchDtparam(std::string_view text) {
  // A key, "=", then on, off or 1 to 10 digits, as in "audio=on" or "speed=400".
  static const RE2 re("[a-zA-Z][a-zA-Z0-9_-]{0,63}=(?:on|off|[0-9]{1,10})");
  return full(re, text);
}

bool matchDtoverlay(std::string_view text) {
  static const RE2 re(
      "[a-zA-Z][a-zA-Z0-9_-]{0,63}(?:,[a-zA-Z][a-zA-Z0-9_-]{0,63}(?:=(?:[a-zA-Z0-9_-]{1,64}))?)*");
  return full(re, text);
}

bool matchName(std::string_view text) {
  static const RE2 re("[a-z][a-z0-9-]{0,31}");
  return full(re, text);
}

bool matchServiceImage(std::string_view text) {
  // A reference pinned by digest; a tag-only reference such as "app:1" fails.
  static const RE2 re("[a-z0-9][a-z0-9./:_-]*@sha256:[a-f0-9]{64}");
  return full(re, text);
}

bool matchMountTarget(std::string_view text) {
  static const RE2 re("/[A-Za-z0-9_./-]+");
  return full(re, text);
}

bool matchIdentifier(std::string_view text) {
  static const RE2 re("[a-z][a-z0-9-]{0,47}");
  return full(re, text);
}

bool matchDigest(std::string_view text) {
  static const RE2 re("[a-f0-9]{64}");
  return full(re, text);
}

bool matchBoardSerial(std::string_view text) {
  static const RE2 re("[0-9a-f]{8,64}");
  return full(re, text);
}

bool matchSessionID(std::string_view text) {
  // Only the 38-character total is fixed; where the hyphens fall is not checked.
  static const RE2 re("s-[a-f0-9-]{36}");
  return full(re, text);
}

}  // namespace molv::protocol
