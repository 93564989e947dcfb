#include "operator/secret_output.h"

#include "core/error.h"
#include "privatefile/file.h"

namespace molv::op {

secretOutput::secretOutput(const std::string& path) {
  file_ = privatefile::Create(path);
  guard_.Arm(path);
}

void secretOutput::writeLine(const std::string& line) {
  file_.Write(line);
  file_.Sync();
  guard_.Commit();
  try {
    file_.Close();
  } catch (const Error&) {
    // Once the data is on stable storage a failing close changes nothing.
  }
}

}  // namespace molv::op
