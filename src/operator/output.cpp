#include "operator/output.h"

#include "core/error.h"
#include "platform/remove_guard.h"
#include "platform/stream.h"
#include "privatefile/file.h"

namespace molv::op {

void writeHuman(std::ostream& w, const std::string& indentedJSON) {
  platform::WriteStream(w, indentedJSON + "\n");
}

void writePrivateOutput(const std::string& path, const std::function<std::string()>& encode) {
  platform::RemoveGuard guard;
  auto file = privatefile::Create(path);
  guard.Arm(path);
  file.Write(encode());
  file.Sync();
  guard.Commit();
  try {
    file.Close();
  } catch (const Error&) {
    // Once the data is on stable storage a failing close changes nothing.
  }
}

}  // namespace molv::op
