#include "operator/patterns.h"

#include "protocol/patterns.h"

namespace molv::op {

namespace {

// The patterns themselves live in protocol, the lower layer that checks the same identifiers.
class ForwardingPattern final : public Pattern {
 public:
  explicit ForwardingPattern(bool (*match)(std::string_view)) : match_(match) {}
  bool Match(std::string_view text) const override { return match_(text); }

 private:
  bool (*match_)(std::string_view);
};

}  // namespace

const Pattern& resourceIDPattern() {
  static const ForwardingPattern p(protocol::matchIdentifier);
  return p;
}

const Pattern& digestPattern() {
  static const ForwardingPattern p(protocol::matchDigest);
  return p;
}

const Pattern& boardSerialPattern() {
  static const ForwardingPattern p(protocol::matchBoardSerial);
  return p;
}

}  // namespace molv::op
