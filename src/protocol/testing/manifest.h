/*
 * Gives manifest tests a valid starting point. service builds an automatically started service
 * that runs kImage with running health, and base puts one app service in a schema 9 arm64
 * manifest. makeGraphicsOwner turns a service into a display-owning host service with container
 * health.
 */
#pragma once

// The manifest and service that the manifest tests start from.

#include <string>
#include <utility>

#include "protocol/manifest.h"

namespace molv::protocol::manifesttest {

inline const std::string kImage = "registry.example/app@sha256:" + std::string(64, 'a');
// A 1x1 RGBA PNG.
inline constexpr const char* kSplash =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
    "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

inline Service service(std::string name) {
  Service s;
  s.Startup = "automatic";
  s.Name = std::move(name);
  s.Image = kImage;
  s.Health = "running";
  return s;
}

inline Manifest base() {
  Manifest m;
  m.SchemaVersion = 9;
  m.Architecture = "arm64";
  m.Services = {service("app")};
  return m;
}

inline void makeGraphicsOwner(Service& s) {
  s.Host.emplace();
  s.Host->Display = true;
  s.Health = "container";
  s.OwnsGraphics = true;
}

}  // namespace molv::protocol::manifesttest
