#include "operator/patterns.h"

#include <re2/re2.h>

namespace molv::op {

namespace {

class RE2Pattern final : public Pattern {
 public:
  explicit RE2Pattern(const char* expr) : re_(expr) {}
  bool Match(std::string_view text) const override {
    // FullMatch anchors both ends; RE2's $ never matches before a final line break.
    return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re_);
  }

 private:
  RE2 re_;
};

}  // namespace

const Pattern& resourceIDPattern() {
  static const RE2Pattern p("[a-z][a-z0-9-]{0,47}");
  return p;
}

const Pattern& digestPattern() {
  static const RE2Pattern p("[a-f0-9]{64}");
  return p;
}

const Pattern& boardSerialPattern() {
  static const RE2Pattern p("[0-9a-f]{8,64}");
  return p;
}

}  // namespace molv::op
