// The control server's own certificate, for a server that has none from a
// CA: made once (a P-256 key and a self-signed certificate valid for ten
// years) in the state folder and kept there, and the SHA-256 fingerprint
// that join keys carry so that nodes can pin it. Safe from any thread.
#pragma once

#include <string>

#include "control/base/result.h"

namespace control {

struct CertFiles {
  std::string cert;  // PEM
  std::string key;   // PEM, mode 0600
};

// DIR/tls-cert.pem and DIR/tls-key.pem.
[[nodiscard]] CertFiles selfSignedFiles(const std::string& dir);
// Makes the pair when neither file exists (each written whole, then renamed
// into place); a folder that holds only one of the two fails.
[[nodiscard]] Result<CertFiles> ensureSelfSigned(const std::string& dir,
                                                 const std::string& hostName);
// Lower-case hex SHA-256 of the DER form of the first certificate in the PEM file.
[[nodiscard]] Result<std::string> certFingerprint(const std::string& certFile);

}  // namespace control
