// Helpers shared by the files of this library; not for other areas.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tls/tls.h"

namespace crypto::internal {

// The reason of the newest OpenSSL error, clearing the error queue.
std::string openSSLError();
std::shared_ptr<X509> shareX509(X509* x);
// Every certificate of a PEM text; an error when it holds none or a block
// is broken.
base::Result<std::vector<std::shared_ptr<X509>>> parseCerts(std::string_view pem);
// The first private key of a PEM text (PKCS#8, PKCS#1 or SEC 1).
base::Result<std::shared_ptr<EVP_PKEY>> parseKey(std::string_view pem);
// A chain and its key, with the key checked against the leaf.
base::Result<ParsedCertificate> parsePair(std::string_view certPEM, std::string_view keyPEM);
// A whole file; the system error on failure.
base::Result<std::string> readFile(const std::string& path);

}  // namespace crypto::internal
