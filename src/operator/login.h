#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "operator/client.h"
#include "operator/defaults.h"

namespace molv::op {

// The API origin and the web origin that a sign-in uses, from the ones given (either may be
// empty): the built-in origins stand in for missing ones, and both must pass Origin.
std::pair<std::string, std::string> loginOrigins(std::string_view apiOrigin,
                                                 std::string_view webOrigin);

// Hands url to the system's browser without a shell and returns once the browser is started.
void openBrowser(const std::string& url);
// The program that openBrowser starts for url, and its arguments.
std::vector<std::string> browserCommand(const std::string& url);

// The token of a token file's text: the "token" member of a JSON document, else the text itself
// without the white space around it.
std::string tokenFromText(std::string_view text);

// A fresh code verifier or state: 32 random bytes as unpadded base64url.
std::string loginSecret();

// The S256 code challenge of a verifier.
std::string codeChallenge(std::string_view verifier);

// Ends a browser session at the service; one that is already gone counts as ended.
void revokeSession(const Context& ctx, const Profile& profile);

using browserOpener = std::function<void(const std::string& url)>;

// Signs in through the browser: a one-shot loopback callback receives the code, which is then
// exchanged for a session. Returns profile with the session's token and expiry.
Profile browserLogin(const Context& ctx, std::string_view webOrigin, std::ostream& err,
                     const browserOpener& open, Profile profile);

// What `login` needs from the command table: the resolved profile (with --url and --team
// applied), the loaded profile file and the options it reads.
struct LoginRun {
  const Context& ctx;
  std::ostream& err;
  const std::string& configPath;
  Configuration& saved;
  Profile profile;
  std::string profileName;  // --profile
  std::string webURL;
  std::string tokenFile;
  bool noBrowser = false;
};

// Signs in and saves the profile; returns the command's result.
json::Value Login(LoginRun run);

}  // namespace molv::op
