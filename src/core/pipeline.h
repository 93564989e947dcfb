#pragma once

#include <cstddef>
#include <cstdint>

namespace molv::pipeline {

// True when all n bytes at p are 0.
bool AllZero(const std::uint8_t* p, std::size_t n);

}  // namespace molv::pipeline
