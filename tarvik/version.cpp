/*
 * Gives a missing and an empty build version the same fallback text.
 */
#include "tarvik/version.h"

#ifndef TARVIK_VERSION
#define TARVIK_VERSION ""
#endif

namespace tarvik {

std::string Version() {
  std::string v = TARVIK_VERSION;
  return v.empty() ? "(src)" : v;
}

}  // namespace tarvik
