// The program's version text, fixed at build time ("(src)" when the build
// gave none).
#pragma once

#include <string>

namespace tarvik {

std::string Version();

}  // namespace tarvik
