#pragma once

#include <cstdint>
#include <optional>

#include "provisionapp/bundle.h"

namespace molv::provisionapp {

// The length an installer image before any preload had before it carried a configuration
// partition; such images are still written.
inline constexpr std::int64_t kEarlierInstallerBytes = 8624537600;

// Whether an installer image (one without an SD or Pi write plan) of imageBytes has one of the
// lengths an installer may have: the installer layout alone, or the layout followed by exactly the
// preload the receipt's descriptor places right behind it.
bool validProvisionImageLength(std::int64_t imageBytes,
                               const std::optional<Descriptor>& application);

}  // namespace molv::provisionapp
