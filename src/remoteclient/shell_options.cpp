/*
 * Parses the words of the ssh subcommand into a shellPlan and later fills its remaining gaps from
 * a saved profile. parseShell registers every flag with a default, two of which come from
 * MOLVEX_URL and MOLVEX_DEVICE. It returns nullopt when help is requested, and throws on leftover
 * words or on a transport choice that is inconsistent. fillShell fills url, team and project only
 * where they are empty, and takes the token from MOLVEX_TOKEN when that is non-empty, else from
 * the profile.
 */
#include "core/error.h"
#include "core/flags.h"
#include "platform/process_args.h"
#include "remoteclient/internal/shell.h"

namespace molv::remoteclient {

namespace {

// An unset variable reads as empty, so an unset MOLVEX_URL leaves the url default empty.
std::string environment(std::string_view name) { return platform::Getenv(name).value_or(""); }

}  // namespace

std::optional<shellPlan> parseShell(std::span<const std::string> words, std::ostream& err) {
  shellPlan p;
  bool usb = false;
  std::string transport;
  flags::FlagSet set("ssh", err);
  set.String(&p.profile, "profile", "", "Saved Molvex login profile");
  set.String(&p.config, "config", "", "Private profile file");
  set.String(&p.url, "url", environment("MOLVEX_URL"), "Coordinator API origin");
  set.String(&p.team, "team", "", "Team ID");
  set.String(&p.project, "project", "", "Project ID");
  set.String(&p.device, "device", environment("MOLVEX_DEVICE"), "Exact enrolled device identity");
  set.String(&p.container, "container", "", "Managed application service; default is the host OS");
  set.String(&p.host, "host", "", "Direct device IP or hostname; omit for cloud relay");
  set.Bool(&usb,
           "usb",
           false,
           "Authenticate a USB recovery shell using this laptop\u2019s saved Molvex login");
  set.String(&p.usbInterface,
             "usb-interface",
             "",
             "Optional laptop network interface to use for USB discovery");
  set.String(&transport, "transport", "", "relay or direct; inferred from --host when omitted");
  set.Int64(&p.duration, "duration", 300, "Session lifetime in seconds, 5\u2013900");
  set.Int64(&p.maxBytes, "max-bytes", 8388608, "Total session byte allowance");
  try {
    set.Parse(words);
  } catch (const flags::HelpRequested&) {
    // The usage has already been written to err; nullopt tells the caller to stop without an
    // error.
    return std::nullopt;
  }
  if (!set.Args().empty()) throw Error("unexpected shell arguments");
  // --transport usb is the same choice as --usb, and refused in the same company.
  if (usb || transport == "usb") {
    // --usb refuses any --transport at all, even "usb", as well as --host and --container.
    // --transport usb alone refuses only --host here.
    if (!p.host.empty() || (usb && !transport.empty()) || (usb && !p.container.empty())) {
      throw Error(
          "USB recovery selects the host shell and cannot be combined with another transport");
    }
    transport = "usb";
  }
  if (transport.empty()) transport = p.host.empty() ? "relay" : "direct";
  // Comparison is case-sensitive, so "Direct" is refused. Direct needs a host and relay forbids
  // one.
  if ((transport != "relay" && transport != "direct" && transport != "usb") ||
      (transport == "direct" && p.host.empty()) || (transport == "relay" && !p.host.empty())) {
    throw Error("choose cloud relay or direct transport with --host; no automatic fallback");
  }
  p.transport = transport;
  return p;
}

void fillShell(shellPlan& plan, const op::Profile& profile) {
  if (plan.url.empty()) plan.url = profile.URL;
  if (plan.team.empty()) plan.team = profile.Team;
  if (plan.project.empty()) plan.project = profile.Project;
  const std::string token = environment("MOLVEX_TOKEN");
  plan.token = token.empty() ? profile.Token : token;
}

}  // namespace molv::remoteclient
