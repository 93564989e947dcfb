/*
 * Registers the shared management options on a flag set, binding each option to its field of
 * commandOptions with a default and usage text. RunManagement calls it before parsing, so every
 * command accepts every option, and handlers read only the fields they need.
 */
#include "operator/internal/command_options.h"

namespace molv::op {

void defineOptions(flags::FlagSet& set, commandOptions& o) {
  set.String(&o.profile, "profile", "", "Saved profile name");
  set.String(&o.config, "config", "", "Private profile file");
  set.String(&o.url, "url", "", "Management origin");
  set.String(&o.team, "team", "", "Team ID");
  set.String(&o.project, "project", "", "Project ID");
  // Both --output and --json shape the result, and writeResult gives --output precedence.
  set.String(&o.output, "output", "", "New private output file");
  set.Bool(&o.json, "json", false, "Machine-readable JSON");
  set.String(&o.name, "name", "", "Display name");
  set.String(&o.id, "id", "", "Resource ID");
  set.String(&o.device, "device", "", "Device identity");
  // Devices delete refuses to run without --yes, and deletion keeps the device's local
  // applications and data.
  set.Bool(
      &o.yes, "yes", false, "Confirm device deletion without erasing local applications or data");
  set.String(&o.train, "train", "", "Release train; empty detaches/pauses");
  set.String(&o.release, "release", "", "Signed release ID");
  set.String(&o.version, "version", "", "Build version");
  set.String(&o.manifest, "manifest", "", "Application manifest file");
  set.String(&o.repository, "repository", "", "Source repository");
  set.String(&o.revision, "revision", "", "Source commit SHA");
  set.String(&o.runURL, "run-url", "", "CI run URL");
  set.String(&o.sourceImage, "source-image", "", "Original immutable image");
  set.String(&o.managedImage, "managed-image", "", "Managed immutable image");
  set.String(&o.tokenFile, "token-file", "", "Credential file (plain text or JSON token field)");
  set.String(&o.webURL,
             "web-url",
             "",
             "Browser management origin (defaults to the API's web application)");
  set.Bool(
      &o.noBrowser, "no-browser", false, "Print the login URL without opening the default browser");
  set.String(&o.boards, "boards", "", "Deprecated: projects accept every supported catalog board");
  set.String(
      &o.media, "media", "", "Deprecated: projects accept every supported catalog storage profile");
  // --ttl defaults to 3600 seconds, one hour. RunManagement refuses it together with --no-expiry,
  // but only when it is written, since IsSet does not see this default.
  set.String(&o.scopes, "scopes", "read", "Credential scopes");
  set.Int64(&o.ttl, "ttl", 3600, "Capability lifetime seconds");
  set.Bool(
      &o.noExpiry, "no-expiry", false, "Enrollment only: valid until revoked or allowance used");
  // --count parses through countOption into o.count, which starts at one device.
  set.Var(o.countOption, "count", "Enrollment allowance: unlimited or 1–1000");
  set.String(&o.cursor, "cursor", "", "Build page cursor");
  // Here -1 means "not given": devices follow then reads the current revision from the service
  // before sending it.
  set.Int64(&o.expectedRevision, "expected-revision", -1, "Expected train/selection revision");
  // Likewise, -1 marks an expected generation that was not given.
  set.Int64(&o.expectedGeneration, "expected-generation", -1, "Expected OS assignment generation");
  // For --platform-releases an empty value clears the policy, so empty is a real value and not
  // absence.
  set.String(&o.platformReleases,
             "platform-releases",
             "",
             "Comma-separated project OS baseline release digests; empty clears policy");
}

}  // namespace molv::op
