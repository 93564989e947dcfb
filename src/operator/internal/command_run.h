#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/flags.h"
#include "core/json.h"
#include "operator/client.h"
#include "operator/internal/command_options.h"
#include "operator/request_body.h"
#include "operator/output.h"

namespace molv::op {

// What a management command's handler gets: its words, the parsed options, the profile file as
// loaded and the resolved profile, the command's context and the two streams.
struct commandRun {
  const std::string& command;
  const std::string& sub;
  commandOptions& o;
  const flags::FlagSet& set;
  const std::string& configPath;
  Configuration& saved;
  Profile& profile;
  const Context& ctx;
  std::ostream& out;
  std::ostream& err;

  // The resolved profile with the default HTTP client.
  Client client() const { return Client{profile}; }

  void get(const std::string& path, json::Value& reply) const {
    client().Request(ctx, "GET", path, nullptr, &reply);
  }
  void send(std::string_view method, const std::string& path, const body& in,
            json::Value& reply) const {
    client().Request(ctx, method, path, &in, &reply);
  }
};

// Writes a command's result: a new private file with --output, one line with --json, else
// indented.
void writeResult(const commandOptions& o, std::ostream& out, const json::Value& v);

}  // namespace molv::op
