#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "media/media.h"
#include "media/nvme.h"
#include "operator/client.h"

namespace molv::guided {

// A reply's JSON text, handed to whoever asked for it.
using replyReader = std::function<void(std::string_view text)>;

// Everything slow, destructive or tied to the platform that the guided run reaches: the
// management API, sign-in, the three preparations, card and drive listing, inspection and writing,
// and whether standard input is a console. The run takes the record as a parameter and reaches the
// outside only through it, so tests hand it records of their own (as ninja's DiskInterface has its
// in-memory fake).
struct provisionFlowServices {
  // (context, profile path, output path, cache directory, disk bytes, client, progress)
  std::function<void(const Context&, const std::string&, const std::string&, const std::string&,
                     std::int64_t, const op::Client&, std::ostream&)>
      prepareSD;
  bool directWriter = false;
  std::function<std::vector<media::ProvisionNVMeMedia>(const Context&)> listDirectNVMe;
  std::function<media::ProvisionNVMeMedia(const Context&, const std::string&)> inspectDirectNVMe;
  // As prepareSD.
  std::function<void(const Context&, const std::string&, const std::string&, const std::string&,
                     std::int64_t, const op::Client&, std::ostream&)>
      prepareDirect;
  // (context, image path, media record path, non-interactive, progress) -> the writer's result
  std::function<json::Value(const Context&, const std::string&, const std::string&, bool,
                            std::ostream&)>
      flashDirect;
  bool terminal = false;
  bool mediaWriter = true;
  // When non-empty, the guided run refuses to start with exactly this text.
  std::string unsupported;
  // (context, client, method, path, request body or nullptr, reply reader or empty)
  std::function<void(const Context&, const op::Client&, std::string_view, std::string_view,
                     const json::Value*, const replyReader&)>
      request;
  // (context, configuration path, profile name, team, no browser, origin, output)
  std::function<void(const Context&, const std::string&, const std::string&, const std::string&,
                     bool, const std::string&, std::ostream&)>
      login;
  std::function<std::vector<media::ProvisionMedia>(const Context&)> listMedia;
  std::function<media::ProvisionMedia(const Context&, const std::string&)> inspectMedia;
  // (context, profile path, install-target path or empty, output path, client, cache directory,
  // progress)
  std::function<void(const Context&, const std::string&, const std::string&, const std::string&,
                     const op::Client&, const std::string&, std::ostream&)>
      prepare;
  // As flashDirect, for SD cards.
  std::function<json::Value(const Context&, const std::string&, const std::string&, bool,
                            std::ostream&)>
      flash;
};

// The real operations; terminal is whether standard input is a console now.
provisionFlowServices defaultProvisionFlowServices();

// Sends one request through the services record and decodes its reply, when out is given, as a
// management reply is decoded (leniently; a reply that does not fit is an invalid response).
template <typename Out = std::nullptr_t>
void flowRequest(const provisionFlowServices& services, const Context& ctx,
                 const op::Client& client, std::string_view method, std::string_view path,
                 Out* out = nullptr, const json::Value* body = nullptr) {
  replyReader reader;
  if constexpr (!std::is_same_v<Out, std::nullptr_t>) {
    if (out) {
      reader = [out](std::string_view text) {
        try {
          json::Decode(text, *out);
        } catch (const Error&) {
          throw Error("invalid management response");
        }
      };
    }
  }
  services.request(ctx, client, method, path, body, reader);
}

// Whether standard input is an interactive console.
bool provisionTerminal();

}  // namespace molv::guided
