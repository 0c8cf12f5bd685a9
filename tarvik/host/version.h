// The program's version text, fixed at build time ("(src)" when the build
// gave none).
#pragma once

#include <string>

namespace tarvik {

std::string Version();

// The compiler that built the program, as "GCC 12.2.0".
std::string CompilerVersion();

}  // namespace tarvik
