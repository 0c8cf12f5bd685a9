// The program's version and the build information record.
#pragma once

#include <string>

namespace cli {

// The version text fixed at build time ("(src)" when the build gave none).
std::string Version();

// The compiler that built the program, as "GCC 12.2.0".
std::string CompilerVersion();

// The build information record: module, linked libraries with their
// versions and the build settings, one "key<TAB>value" line each.
std::string BuildInfo();

}  // namespace cli
