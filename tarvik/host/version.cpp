/*
 * Reports the build's version text and its compiler, both settled by the preprocessor.
 */
#include "tarvik/host/version.h"

#ifndef TARVIK_VERSION
#define TARVIK_VERSION ""
#endif

namespace tarvik {

std::string Version() {
  std::string v = TARVIK_VERSION;
  return v.empty() ? "(src)" : v;
}

std::string CompilerVersion() {
#if defined(__clang__)
  // Tested before GCC because Clang defines __GNUC__ too.
  return std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("GCC ") + __VERSION__;
#else
  return "unknown compiler";
#endif
}

}  // namespace tarvik
