// The shared self-signed configuration built from the built-in material (or
// the PEM files the environment names instead), and the rule that turns a
// server's TLS settings into a configuration.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tls/internal.h"
#include "tls/tls.h"

namespace crypto {

namespace {

TLSConfig& sharedConfig() {
  static TLSConfig config;
  return config;
}
std::atomic<bool> sharedReady{false};
std::once_flag sharedFallback;

// A PEM file named by an environment variable, or nothing when the variable
// is unset or empty.
base::Result<std::optional<std::string>> readEnvPEM(const char* var) {
  const char* path = std::getenv(var);
  if (!path || !*path) return std::optional<std::string>();
  auto text = internal::readFile(path);
  if (!text) return base::Wrapf(text.error(), "%s: can't read %s: %w", var, path);
  return std::optional<std::string>(std::move(*text));
}

struct Material {
  std::string cert, key, ca;
  bool certFromEnv = false, keyFromEnv = false, caFromEnv = false;
};

// The built-in texts, each replaced by the file its variable names. Files
// are parsed now, so that a bad one stops the program at start-up with the
// variable's name; the built-in texts are left for their first use.
base::Result<Material> loadMaterial(bool useEnv) {
  Material m{std::string(embedded::localhostCert()), std::string(embedded::localhostKey()),
             std::string(embedded::rootCA())};
  if (!useEnv) return m;
  auto cert = readEnvPEM(kEnvSelfCert);
  if (!cert) return cert.error();
  if (*cert) {
    if (!internal::parseCerts(**cert)) {
      return base::Errorf("%s: no certificate found in %s", kEnvSelfCert, std::getenv(kEnvSelfCert));
    }
    m.cert = std::move(**cert);
    m.certFromEnv = true;
  }
  auto key = readEnvPEM(kEnvSelfKey);
  if (!key) return key.error();
  if (*key) {
    if (!internal::parseKey(**key)) {
      return base::Errorf("%s: no private key found in %s", kEnvSelfKey, std::getenv(kEnvSelfKey));
    }
    m.key = std::move(**key);
    m.keyFromEnv = true;
  }
  auto ca = readEnvPEM(kEnvSelfCA);
  if (!ca) return ca.error();
  if (*ca) {
    if (!internal::parseCerts(**ca)) {
      return base::Errorf("%s: no certificate found in %s", kEnvSelfCA, std::getenv(kEnvSelfCA));
    }
    m.ca = std::move(**ca);
    m.caFromEnv = true;
  }
  return m;
}

base::Result<TLSConfig> buildSelfSignedConfig(bool useEnv) {
  auto loaded = loadMaterial(useEnv);
  if (!loaded) return loaded.error();
  const Material& m = *loaded;

  Certificate cert;
  if (m.certFromEnv || m.keyFromEnv) {
    // A replaced half must match the other half, built-in or not.
    auto pair = X509KeyPair(m.cert, m.key);
    if (!pair) {
      const char* vars = m.certFromEnv && m.keyFromEnv ? "TARVIK_SELF_CERT, TARVIK_SELF_KEY"
                         : m.certFromEnv                ? kEnvSelfCert
                                                         : kEnvSelfKey;
      return base::Wrapf(pair.error(), "%s: %w", vars);
    }
    cert = std::move(*pair);
  } else {
    // Checked by the tests; a cheap look for the markers is all start-up pays.
    if (m.cert.find("-----BEGIN CERTIFICATE-----") == std::string::npos ||
        m.key.find("PRIVATE KEY-----") == std::string::npos) {
      return base::NewError("tls: failed to find any PEM data in the built-in certificate or key");
    }
    cert = Certificate(m.cert, m.key);
  }

  CertPool pool = CertPool::SystemRootsAvailable() ? CertPool::System() : CertPool();
  if (m.caFromEnv) {
    if (!pool.AppendCertsFromPEM(m.ca)) {
      return base::NewError("error: couldn't append our embedded self-signed CA");
    }
  } else {
    if (m.ca.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return base::NewError("error: couldn't append our embedded self-signed CA");
    }
    pool.AddDeferredPEM(m.ca);
  }

  TLSConfig config;
  config.Certificates.push_back(std::move(cert));
  config.RootCAs = std::move(pool);
  return config;
}

}  // namespace

base::Error InitSelfSignedConfig() {
  auto config = buildSelfSignedConfig(true);
  if (!config) return config.error();
  sharedConfig() = std::move(*config);
  sharedReady.store(true, std::memory_order_release);
  return {};
}

const TLSConfig& SelfSignedConfig() {
  if (!sharedReady.load(std::memory_order_acquire)) {
    // Only reached when the start-up preparation did not run or failed
    // (tests, tools): the built-in material alone, which the tests check.
    std::call_once(sharedFallback, [] {
      if (sharedReady.load(std::memory_order_acquire)) return;
      auto config = buildSelfSignedConfig(false);
      if (!config) {
        std::fprintf(stdout, "%s\n", config.error().Message().c_str());
        std::exit(1);
      }
      sharedConfig() = std::move(*config);
      sharedReady.store(true, std::memory_order_release);
    });
  }
  return sharedConfig();
}

base::Result<std::optional<TLSConfig>> TLSSettings::MakeTLSConfig() const {
  if (UseTLSSelfConfig) return std::optional<TLSConfig>(SelfSignedConfig());
  if (!ServeTLS) return std::optional<TLSConfig>();
  auto cert = LoadX509KeyPair(TLSCertFile, TLSKeyFile);
  if (!cert) return base::Wrapf(cert.error(), "LoadX509KeyPair: %w");
  TLSConfig config;
  config.Certificates.push_back(std::move(*cert));
  return std::optional<TLSConfig>(std::move(config));
}

}  // namespace crypto
