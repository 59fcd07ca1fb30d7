#pragma once
// Certificate pinning for the relay: a relay is trusted only when the leaf certificate it
// presents carries one of the assignment's public keys, named by the lower-case hex SHA-256
// of the certificate's DER SubjectPublicKeyInfo. Chain, issuer and expiry play no part.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace sd {

class Verifier {
 public:
  const std::set<std::string>& pins() const { return pins_; }

  // The check run inside the handshake on the presented chain, leaf first.
  Status Verify(const std::vector<std::vector<uint8_t>>& chainDER) const;

 private:
  friend Result<Verifier> NewVerifier(const std::vector<std::string>& fingerprints);
  std::set<std::string> pins_;
};

// Fail-closed: an empty list, or any entry that is not 64 hex digits after trimming and
// lower-casing, rejects the whole list.
Result<Verifier> NewVerifier(const std::vector<std::string>& fingerprints);

// The lower-case hex SHA-256 of a DER certificate's SubjectPublicKeyInfo (64 characters).
Result<std::string> SPKIFingerprint(std::span<const uint8_t> certDER);

}  // namespace sd
