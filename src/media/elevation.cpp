/*
 * Writes a card either in this process, when already elevated, or through an elevated child.
 * Before launching, the parent admits the media record, hashes the prepared image itself and
 * chooses a random result path beside the media file. It then polls the child every 250ms and
 * writes a cancel file next to the result path when the context ends. After a zero exit, it
 * accepts only a result whose flags are true and whose device, serial and image hash match what it
 * read itself. resultFiles removes both files only after the child's exit was seen, so a writer
 * that may still run keeps its cancel file.
 */
#include "media/elevation.h"

#include "core/error.h"
#include "core/text.h"
#include "crypto/random.h"
#include "media/failure.h"
#include "media/media.h"
#include "media/write_target.h"
#include "operator/output.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "provision/profile.h"
#include "provision/receipt.h"

namespace molv::media {

namespace {

using namespace std::chrono_literals;

// Used whenever the child exits non-zero without a readable, well-formed failure record.
constexpr char kNotConfirmed[] =
    "elevated SD write was not confirmed; image retained for retry (keep the same Windows account "
    "when approving UAC)";
// Used when a zero-exit result is not an object, or any flag or identity field is missing or
// different.
constexpr char kReceiptDiffers[] = "elevated SD receipt differs from the selected card/image";

// Asks a child that may still run to stop; whether the file could be written.
bool writeCancel(const std::string& path) {
  // Errors are swallowed so callers on error paths keep their own exception; the return value only
  // decides whether a wait notice is printed.
  try {
    op::PrivateOutput(path, json::Object{{"cancelled", true}});
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Called from a destructor, so it must not throw.
void removeQuietly(const std::string& path) {
  try {
    platform::Remove(path);
  } catch (const Error&) {
    // Already gone, or never made.
  }
}

bool isTrue(const json::Object& o, const char* name) {
  const auto found = o.find(name);
  // A missing key, a non-bool or false all count as not true; only JSON true passes.
  return found != o.end() && found->second.IsBool() && found->second.GetBool();
}

bool isString(const json::Object& o, const char* name, const std::string& want) {
  const auto found = o.find(name);
  // Exact string match; a number or null with the same text fails.
  return found != o.end() && found->second.IsString() && found->second.GetString() == want;
}

// The result files belong to the parent only once the child's exit was seen.
struct resultFiles {
  std::string result, cancel;
  bool exitSeen = false;
  ~resultFiles() {
    // When the exit was never seen (the launch failed, the wait failed, or the state was odd),
    // both files stay, so the cancel file can still stop a child that runs.
    if (!exitSeen) return;
    removeQuietly(result);
    removeQuietly(cancel);
  }
};

json::Object childOutcome(provisionElevatedChild& child, const resultFiles& files,
                          const ProvisionMedia& media, const std::string& imageSHA256) {
  // The child got this path as --output, so a failed run may have left a failure record there.
  if (child.ExitCode() != 0) {
    provisionFlashFailure failure;
    bool read = false;
    try {
      provision::privateJSON(files.result, failure);
      read = true;
    } catch (const Error&) {
      // No readable failure record: the write is unconfirmed.
    }
    // The child's text is shown, filtered for display, only for a record saying not flashed with a
    // non-empty message of at most kFlashFailureTextBytes; anything else gets the generic message.
    if (read && !failure.flashed && !failure.error.empty() &&
        failure.error.size() <= kFlashFailureTextBytes) {
      throw Error("SD writer failed: " + text::DisplayFilter(failure.error) +
                  "; image retained for retry; do not boot this card");
    }
    throw Error(kNotConfirmed);
  }
  json::Value result;
  provision::privateJSON(files.result, result);
  if (!result.IsObject()) throw Error(kReceiptDiffers);
  const json::Object& o = result.GetObject();
  // A zero exit alone is not enough. For example, a result whose serial is "S5" for a card
  // recorded as "S4" is refused.
  if (!isTrue(o, "flashed") || !isTrue(o, "readbackVerified") || !isTrue(o, "safeToRemove") ||
      !isString(o, "device", media.Device) || !isString(o, "serial", media.Serial) ||
      !isString(o, "imageSHA256", imageSHA256)) {
    throw Error(kReceiptDiffers);
  }
  return o;
}

}  // namespace

json::Object authorizedProvisionFlash(const Context& ctx, provisionElevation& elevation,
                                      const std::string& image, const std::string& mediaFile,
                                      bool nonInteractive, std::ostream& progress) {
  // The in-process result round-trips through JSON so both paths return the same object shape.
  if (elevation.Elevated()) {
    const auto host = SystemStorageHost();
    json::Value done;
    json::Decode(json::Encode(flashProvisionMedia(ctx, *host, image, mediaFile, progress)), done);
    return done.GetObject();
  }
  // A non-interactive run cannot answer a UAC prompt, so it is refused before any file is read.
  if (nonInteractive) {
    throw Error(
        "SD writing needs an elevated terminal; resume interactively for the Windows UAC prompt");
  }
  ctx.Check();
  // Absolute paths give the child arguments that do not depend on its working directory.
  const std::string imagePath = platform::Absolute(image);
  const std::string mediaPath = platform::Absolute(mediaFile);
  ProvisionMedia media;
  provision::privateJSON(mediaPath, media);
  // admitted stays false both when admission throws and when the platform is not windows, so both
  // get one refusal message.
  bool admitted = false;
  try {
    admitProvisionMedia(media);
    admitted = media.Platform == "windows";
  } catch (const Error&) {
    // Refused below with the elevation's own text.
  }
  if (!admitted) throw Error("exact Windows media identity required before elevation");
  // The parent's own hash is what the child's reported imageSHA256 must equal.
  const std::string imageSHA256 = provision::readPreparedImage(ctx, imagePath).ImageSHA256;
  const std::string folder = platform::Dir(mediaPath);
  privatefile::CheckDir(folder);
  resultFiles files;
  // A random name keeps this run's result apart from leftovers; the cancel path is this name plus
  // ".cancel".
  files.result = platform::Join(folder, ".molvex-flash-" + crypto::RandomHex(16) + ".json");
  files.cancel = files.result + ".cancel";

  const std::string executable = elevation.Executable();
  progress << "Administrator permission is needed only to write and verify the selected SD card. "
              "Approve the Windows UAC prompt for molv.\n";
  std::unique_ptr<provisionElevatedChild> child;
  try {
    // Argument order is fixed: the value after --output sits at index 7, which the tests read
    // back.
    child = elevation.Launch(executable,
                             {"provision",
                              "flash",
                              "--image",
                              imagePath,
                              "--media",
                              mediaPath,
                              "--output",
                              files.result,
                              "--yes"});
  } catch (const Error&) {
    // Windows may have started the writer although the launch reports a failure; without a
    // process to follow, the cancel file is all that can stop it.
    writeCancel(files.cancel);
    throw;
  }
  bool cancelled = false;
  // Each pass waits up to 250ms, so cancellation is noticed within about a quarter second, and the
  // loop still waits for the child to end.
  for (;;) {
    if (ctx.Done() && !cancelled) {
      if (!writeCancel(files.cancel)) {
        progress << "Waiting for the elevated writer to stop; do not remove the card yet.\n";
      }
      // Cancellation is signalled once; later passes only keep waiting.
      cancelled = true;
    }
    provisionElevatedChild::state state;
    try {
      state = child->Wait(250ms);
    } catch (const Error&) {
      writeCancel(files.cancel);
      // Wrap keeps the wait's own error as the cause, which appears after a colon in the message.
      throw Wrap("cannot confirm elevated writer exit; keep the card inserted until it stops");
    }
    if (state == provisionElevatedChild::state::running) continue;
    if (state == provisionElevatedChild::state::other) {
      writeCancel(files.cancel);
      throw Error(
          "unexpected elevated writer state; cancellation retained; keep the card inserted until "
          "the writer stops");
    }
    break;
  }
  // Only from here may resultFiles delete the result and cancel files.
  files.exitSeen = true;
  // A cancelled run's result is not used, whatever the child reported.
  if (cancelled) {
    throw Error(
        "SD writing cancelled; the image is retained and the card must be rewritten before boot");
  }
  return childOutcome(*child, files, media, imageSHA256);
}

}  // namespace molv::media
