/*
 * Builds the texts that identify the program. BuildInfo asks the linked libraries for their
 * versions at run time, takes Boost's from its header macro, and joins them with the build
 * settings into tab-separated lines; the program's and the compiler's version come from tarvik.
 */
#include "cli/version.h"

#include <ares.h>
#include <boost/version.hpp>
#include <gnutls/gnutls.h>
#include <nghttp2/nghttp2.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <openssl/crypto.h>

#include "tarvik/host/hostinfo.h"
#include "tarvik/host/version.h"

#ifndef TARVIK_BUILD_TYPE
#define TARVIK_BUILD_TYPE ""
#endif
#ifndef TARVIK_CXX_FLAGS
#define TARVIK_CXX_FLAGS ""
#endif

namespace cli {

std::string Version() { return tarvik::Version(); }

std::string CompilerVersion() { return tarvik::CompilerVersion(); }

std::string BuildInfo() {
  // The macro packs three parts into one number: a value of 108301 would give 1, 83 and 1.
  std::string boost = std::to_string(BOOST_VERSION / 100000) + "." +
                      std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                      std::to_string(BOOST_VERSION % 100);
  std::string b;
  auto line = [&b](std::string_view key, std::string_view value, std::string_view more = {}) {
    b.append(key).append("\t").append(value);
    if (!more.empty()) b.append("\t").append(more);
    b.append("\n");
  };
  line("compiler", CompilerVersion());
  line("path", "tarvik/cmd/tarvik");
  line("mod", "tarvik", Version());
  line("dep", "boost", boost);
  line("dep", "openssl", OpenSSL_version(OPENSSL_VERSION));
  line("dep", "nghttp2", nghttp2_version(0)->version_str);
  line("dep", "ngtcp2", ngtcp2_version(0)->version_str);
  line("dep", "nghttp3", nghttp3_version(0)->version_str);
  line("dep", "gnutls", gnutls_check_version(nullptr));
  line("dep", "c-ares", ares_version(nullptr));
  line("build", "-buildtype", TARVIK_BUILD_TYPE);
  line("build", "CXXFLAGS", TARVIK_CXX_FLAGS);
  line("build", "os", "linux");
  line("build", "arch", tarvik::BuildArch());
  // Every line ends in a newline, so the last one is dropped to keep the record from ending in an
  // empty line.
  if (!b.empty()) b.pop_back();
  return b;
}

}  // namespace cli
