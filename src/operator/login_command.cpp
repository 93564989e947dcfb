// molv login, molv logout
#include "core/error.h"
#include "operator/command.h"
#include "operator/internal/command_run.h"
#include "operator/login.h"

namespace molv::op {

// Passes the resolved profile and the login options through to Login, then prints its result.
void loginCommand(const commandRun& r) {
  const auto& o = r.o;
  writeResult(o,
              r.out,
              Login(LoginRun{r.ctx,
                             r.err,
                             r.configPath,
                             r.saved,
                             r.profile,
                             o.profile,
                             o.webURL,
                             o.tokenFile,
                             o.noBrowser}));
}

void logoutCommand(const commandRun& r) {
  // Without --profile, the saved current profile is signed out.
  const std::string name = r.o.profile.empty() ? r.saved.Current : r.o.profile;
  Profile old;
  if (auto it = r.saved.Profiles.find(name); it != r.saved.Profiles.end()) old = it->second;
  // The session is revoked first. If revocation fails, the whole logout fails and the profile
  // stays saved.
  if (old.Session) {
    try {
      revokeSession(r.ctx, old);
    } catch (const Error&) {
      throw Error("revoke CLI session before logout", std::current_exception());
    }
  }
  // Erasing a name that is not saved changes nothing.
  r.saved.Profiles.erase(name);
  // Signing out the current profile leaves no profile current.
  if (name == r.saved.Current) r.saved.Current.clear();
  Save(r.configPath, 1, r.saved.Current, r.saved.Profiles);
  writeResult(r.o, r.out, json::Object{{"signedOut", name}});
}

}  // namespace molv::op
