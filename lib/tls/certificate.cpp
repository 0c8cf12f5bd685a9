// Certificates with their keys, and pools of trusted roots, over OpenSSL.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "tls/internal.h"
#include "tls/tls.h"

namespace crypto {

namespace {

// Never prompt on the terminal for the pass phrase of an encrypted key.
int noPassword(char*, int, int, void*) { return -1; }

struct BIODeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;

// The BIO reads straight from the caller's bytes without copying them, so pem must outlive it.
BIOPtr memBIO(std::string_view pem) {
  return BIOPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

namespace internal {

// Takes the newest entry of this thread's OpenSSL error queue and then empties the queue, so that
// an old entry can't be mistaken for the cause of a later failure. Call it once per failure: the
// text is gone after that.
std::string openSSLError() {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    reason = r ? r : base::Sprintf("error %lu", code);
  }
  ERR_clear_error();
  return reason.empty() ? "unknown error" : reason;
}

// Takes over the caller's reference; the last shared_ptr frees it.
std::shared_ptr<X509> shareX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

base::Result<std::vector<std::shared_ptr<X509>>> parseCerts(std::string_view pem) {
  std::vector<std::shared_ptr<X509>> out;
  auto bio = memBIO(pem);
  for (;;) {
    // PEM blocks of other types are skipped, so a key in the same text does no harm.
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr);
    if (!x) break;
    out.push_back(shareX509(x));
  }
  // The loop ends at the first failure: the end of the input (no further
  // start line) is the normal way out, anything else is a broken block.
  unsigned long code = ERR_peek_last_error();
  bool atEnd = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
  if (code != 0 && !atEnd) {
    return base::Errorf("tls: failed to parse certificate: %s", openSSLError().c_str());
  }
  // Reaching the end of the input left a "no start line" entry, which must not stay in the queue
  // for the next caller.
  ERR_clear_error();
  if (out.empty()) return base::NewError("tls: failed to find any PEM data in certificate input");
  return out;
}

base::Result<std::shared_ptr<EVP_PKEY>> parseKey(std::string_view pem) {
  auto bio = memBIO(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr);
  if (key) {
    ERR_clear_error();
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  }
  unsigned long code = ERR_peek_last_error();
  bool noData = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  // Text without a private key marker counts as having no data, whatever error OpenSSL left. The
  // marker's ending is common to the plain, the algorithm-specific and the encrypted forms.
  if (noData || pem.find("PRIVATE KEY-----") == std::string_view::npos) {
    return base::NewError("tls: failed to find any PEM data in key input");
  }
  return base::NewError("tls: failed to parse private key");
}

base::Result<ParsedCertificate> parsePair(std::string_view certPEM, std::string_view keyPEM) {
  auto certs = parseCerts(certPEM);
  if (!certs) return certs.error();
  auto key = parseKey(keyPEM);
  if (!key) return key.error();
  ParsedCertificate p;
  // The first certificate must be the one that belongs to the key, and the others follow as its
  // chain. front() is valid because parseCerts reports an empty list as an error.
  p.Leaf = certs->front();
  p.Chain.assign(certs->begin() + 1, certs->end());
  p.PrivateKey = *key;
  if (X509_check_private_key(p.Leaf.get(), p.PrivateKey.get()) != 1) {
    ERR_clear_error();
    return base::NewError("tls: private key does not match public key");
  }
  return p;
}

base::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FromErrno(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::FromErrno(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace internal

// ---- Certificate

struct Certificate::State {
  std::string certPEM;
  std::string keyPEM;
  std::once_flag once;
  // Empty until the first Parse, then holds its result for good, be it the pair or the error.
  std::optional<base::Result<ParsedCertificate>> parsed;
};

Certificate::Certificate(std::string certPEM, std::string keyPEM) : state_(std::make_shared<State>()) {
  state_->certPEM = std::move(certPEM);
  state_->keyPEM = std::move(keyPEM);
}

const std::string& Certificate::CertPEM() const {
  static const std::string empty;
  return state_ ? state_->certPEM : empty;
}

const std::string& Certificate::KeyPEM() const {
  static const std::string empty;
  return state_ ? state_->keyPEM : empty;
}

base::Result<ParsedCertificate> Certificate::Parse() const {
  if (!state_) return base::NewError("tls: empty certificate");
  State& s = *state_;
  // Concurrent callers wait for the one that parses, and later calls return the stored result
  // without touching the PEM texts again.
  std::call_once(s.once, [&s] { s.parsed = internal::parsePair(s.certPEM, s.keyPEM); });
  return *s.parsed;
}

base::Result<Certificate> X509KeyPair(std::string certPEM, std::string keyPEM) {
  Certificate c(std::move(certPEM), std::move(keyPEM));
  // Parses at once, so a bad pair is reported here; a Certificate built directly reports it only
  // at its first Parse. The result stays cached in the returned certificate.
  if (auto p = c.Parse(); !p) return p.error();
  return c;
}

base::Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = internal::readFile(certFile);
  if (!cert) return base::Wrapf(cert.error(), "open %s: %w", certFile.c_str());
  auto key = internal::readFile(keyFile);
  if (!key) return base::Wrapf(key.error(), "open %s: %w", keyFile.c_str());
  return X509KeyPair(std::move(*cert), std::move(*key));
}

// ---- CertPool

struct CertPool::State {
  bool system = false;
  // Runs parallel to parsed: entry i of both describes the same text, so whoever adds to one must
  // add to the other.
  std::vector<std::string> pems;
  // Certificates already parsed, one list per PEM text; empty for deferred.
  std::vector<std::vector<std::shared_ptr<X509>>> parsed;

  // Mutable because Store fills them through a const state, such as the one shared by system
  // pools.
  mutable std::once_flag once;
  mutable std::optional<base::Result<std::shared_ptr<X509_STORE>>> store;

  // The start of every change to a pool that has a state. The copy gets a fresh once flag and no
  // store, so the next Store call builds one with the new roots, while pools on the old state keep
  // theirs. Parsed certificates are shared, not duplicated.
  std::shared_ptr<State> copyWithoutStore() const {
    auto s = std::make_shared<State>();
    s->system = system;
    s->pems = pems;
    s->parsed = parsed;
    return s;
  }
};

namespace {

// The directories OpenSSL looks in for hashed certificate links, and the
// bundle file; the environment overrides them as OpenSSL itself allows.
std::string defaultCertDir() {
  const char* env = std::getenv(X509_get_default_cert_dir_env());
  return env ? env : X509_get_default_cert_dir();
}

std::string defaultCertFile() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  return env ? env : X509_get_default_cert_file();
}

bool exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// True when dir holds at least one "<8 hex digits>.<n>" link, the layout
// the lazy directory lookup needs.
bool hasHashedLinks(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // "0a1b2c3d.0" passes with its 10 characters. "ca-certs.crt" also has a dot at index 8, but
    // its run of hex digits ends after 2.
    if (std::strlen(n) >= 10 && n[8] == '.' && std::strspn(n, "0123456789abcdef") == 8) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Loading the whole bundle file costs tens of milliseconds; the hashed
// directory is read one file per issuer actually looked up. Use the
// directory where it is laid out for that, the bundle otherwise, and always
// the bundle when the user named one.
void addSystemRoots(X509_STORE* store) {
  std::string dir = defaultCertDir();
  std::string file = defaultCertFile();
  bool fileNamed = std::getenv(X509_get_default_cert_file_env()) != nullptr;
  bool useDir = false;
  // OpenSSL accepts a list of directories separated by ':'.
  for (size_t start = 0; start <= dir.size();) {
    size_t end = dir.find(':', start);
    if (end == std::string::npos) end = dir.size();
    if (hasHashedLinks(dir.substr(start, end - start))) useDir = true;
    start = end + 1;
  }
  if (useDir) {
    if (X509_LOOKUP* l = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
      // Gets the whole list, which OpenSSL splits itself. The lookup belongs to the store and is
      // not freed here.
      X509_LOOKUP_add_dir(l, dir.c_str(), X509_FILETYPE_PEM);
    }
  }
  // Both sources are in use when the user named a bundle and the directory has links.
  if ((fileNamed || !useDir) && exists(file)) {
    if (X509_LOOKUP* l = X509_STORE_add_lookup(store, X509_LOOKUP_file())) {
      X509_LOOKUP_load_file(l, file.c_str(), X509_FILETYPE_PEM);
    }
  }
  // A source that fails to load is not an error of the store, so its entries are dropped from the
  // queue.
  ERR_clear_error();
}

}  // namespace

base::Result<std::shared_ptr<X509_STORE>> CertPool::buildStore(const State& s) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return base::Errorf("x509: can't create a certificate store: %s", internal::openSSLError().c_str());
  if (s.system) addSystemRoots(store.get());
  for (size_t i = 0; i < s.pems.size(); i++) {
    auto certs = s.parsed[i];
    // An empty list marks a text from AddDeferredPEM. It is parsed into the local copy, leaving
    // the state unchanged, and a broken text fails the whole store.
    if (certs.empty()) {
      auto r = internal::parseCerts(s.pems[i]);
      if (!r) return base::Wrapf(r.error(), "x509: root certificate: %w");
      certs = std::move(*r);
    }
    for (const auto& c : certs) {
      // The store takes its own reference, so it does not depend on the lifetime of the pool's
      // lists.
      if (X509_STORE_add_cert(store.get(), c.get()) != 1) {
        return base::Errorf("x509: can't add a root certificate: %s", internal::openSSLError().c_str());
      }
    }
  }
  return store;
}

CertPool CertPool::System() {
  // One shared state, so that every user of the system pool shares one store.
  static const std::shared_ptr<const State> system = [] {
    auto s = std::make_shared<State>();
    s->system = true;
    return s;
  }();
  CertPool p;
  p.state_ = system;
  return p;
}

bool CertPool::SystemRootsAvailable() {
  // Checks only that the path exists, not that it holds certificates. A list of directories is
  // tested here as one path.
  return exists(defaultCertFile()) || exists(defaultCertDir());
}

bool CertPool::UsesSystemRoots() const { return state_ && state_->system; }

const std::vector<std::string>& CertPool::PEMs() const {
  static const std::vector<std::string> none;
  return state_ ? state_->pems : none;
}

bool CertPool::AppendCertsFromPEM(std::string_view pem) {
  // Parsed before the state is touched, so a false result leaves the pool as it was.
  auto certs = internal::parseCerts(pem);
  if (!certs) return false;
  auto s = state_ ? state_->copyWithoutStore() : std::make_shared<State>();
  s->pems.emplace_back(pem);
  s->parsed.push_back(std::move(*certs));
  state_ = std::move(s);
  return true;
}

void CertPool::AddDeferredPEM(std::string pem) {
  auto s = state_ ? state_->copyWithoutStore() : std::make_shared<State>();
  s->pems.push_back(std::move(pem));
  // The empty list keeps both vectors in step. Errors in this text surface in Store, not here.
  s->parsed.emplace_back();
  state_ = std::move(s);
}

base::Result<std::shared_ptr<X509_STORE>> CertPool::Store() const {
  // A pool without a state gets a new store without roots on each call, as there is nowhere to
  // keep it.
  if (!state_) return buildStore(State());
  const State& s = *state_;
  // Built by the first caller and shared by all later ones; a failure is kept as well, until a
  // change gives the pool a new state.
  std::call_once(s.once, [&s] { s.store = buildStore(s); });
  return *s.store;
}

}  // namespace crypto
