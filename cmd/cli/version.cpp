#include "cli/version.h"

#include <ares.h>
#include <boost/version.hpp>
#include <gnutls/gnutls.h>
#include <nghttp2/nghttp2.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <openssl/crypto.h>

#include "tarvik/hostinfo.h"

#ifndef TARVIK_VERSION
#define TARVIK_VERSION ""
#endif
#ifndef TARVIK_BUILD_TYPE
#define TARVIK_BUILD_TYPE ""
#endif
#ifndef TARVIK_CXX_FLAGS
#define TARVIK_CXX_FLAGS ""
#endif

namespace cli {

std::string Version() {
  std::string v = TARVIK_VERSION;
  return v.empty() ? "(src)" : v;
}

std::string CompilerVersion() {
#if defined(__clang__)
  return std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("GCC ") + __VERSION__;
#else
  return "unknown compiler";
#endif
}

std::string BuildInfo() {
  std::string boost = std::to_string(BOOST_VERSION / 100000) + "." +
                      std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                      std::to_string(BOOST_VERSION % 100);
  std::string b;
  auto line = [&b](const std::string& k, const std::string& v) { b += k + "\t" + v + "\n"; };
  line("compiler", CompilerVersion());
  line("path", "tarvik/cmd/tarvik");
  line("mod", "tarvik\t" + Version());
  line("dep", "boost\t" + boost);
  line("dep", std::string("openssl\t") + OpenSSL_version(OPENSSL_VERSION));
  line("dep", std::string("nghttp2\t") + nghttp2_version(0)->version_str);
  line("dep", std::string("ngtcp2\t") + ngtcp2_version(0)->version_str);
  line("dep", std::string("nghttp3\t") + nghttp3_version(0)->version_str);
  line("dep", std::string("gnutls\t") + gnutls_check_version(nullptr));
  line("dep", std::string("c-ares\t") + ares_version(nullptr));
  line("build", std::string("-buildtype=") + TARVIK_BUILD_TYPE);
  line("build", std::string("CXXFLAGS=") + TARVIK_CXX_FLAGS);
  line("build", "os=linux");
  line("build", std::string("arch=") + tarvik::BuildArch());
  if (!b.empty()) b.pop_back();
  return b;
}

}  // namespace cli
