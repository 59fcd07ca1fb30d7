/*
 * Decides whether a peer's certificate carries one of a fixed set of public keys. NewVerifier
 * turns the given texts into lower-case pins; Verify brings the presented leaf's key into the same
 * form through SPKIFingerprint and looks it up by plain string equality. The hash covers the key
 * and not the whole certificate, so a renewed certificate with the same key still matches. GnuTLS
 * does the parsing and hashing.
 */
#include "relay/pin_verifier.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <fmt/format.h>

#include "base/log_format.h"

namespace sd {

namespace {

// SHA-256 gives 32 bytes, written as two hex digits each.
constexpr size_t kPinLength = 64;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The text of a byte that is not a hex digit, as a code point and, when printable, itself.
std::string invalidByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7f)
    return fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, char(c));
  return fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
}

std::string lowerHex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

}  // namespace

Result<Verifier> NewVerifier(const std::vector<std::string>& fingerprints) {
  if (fingerprints.empty()) {
    return fail("no fingerprints: pin なしでは検証器を作らない (fail-closed)");
  }
  Verifier v;
  for (const std::string& raw : fingerprints) {
    std::string fp(trimSpace(raw));
    for (char& c : fp) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    // Counts bytes after trimming. A fingerprint written with colons, 32 pairs and 31 separators,
    // has 95 and is refused.
    if (fp.size() != kPinLength) {
      return fail(fmt::format("invalid fingerprint {}: 素の hex 64 のみ受理", goQuote(fp)));
    }
    for (char c : fp) {
      if (!isHexDigit(c)) {
        return fail(Error(
            fmt::format("invalid fingerprint {}: {}", goQuote(fp), invalidByte((unsigned char)c))));
      }
    }
    v.pins_.insert(std::move(fp));
  }
  return v;
}

Result<std::string> SPKIFingerprint(std::span<const uint8_t> certDER) {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_t key = nullptr;
  gnutls_datum_t spki{nullptr, 0};
  auto cleanup = [&] {
    if (spki.data) gnutls_free(spki.data);
    if (key) gnutls_pubkey_deinit(key);
    if (crt) gnutls_x509_crt_deinit(crt);
  };
  int rv = gnutls_x509_crt_init(&crt);
  if (rv == GNUTLS_E_SUCCESS) {
    const gnutls_datum_t in{const_cast<unsigned char*>(certDER.data()),
                            static_cast<unsigned int>(certDER.size())};
    // Empty input gets the DER error directly, without a call to the parser.
    rv = certDER.empty() ? GNUTLS_E_ASN1_DER_ERROR
                         : gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER);
  }
  // Each step runs only while rv is success, so the first failure falls through to one cleanup,
  // which frees just what was created.
  if (rv == GNUTLS_E_SUCCESS) rv = gnutls_pubkey_init(&key);
  if (rv == GNUTLS_E_SUCCESS) rv = gnutls_pubkey_import_x509(key, crt, 0);
  if (rv == GNUTLS_E_SUCCESS) rv = gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &spki);
  if (rv != GNUTLS_E_SUCCESS) {
    cleanup();
    return fail(fmt::format("x509: {}", gnutls_strerror(rv)));
  }
  unsigned char digest[32];
  rv = gnutls_hash_fast(GNUTLS_DIG_SHA256, spki.data, spki.size, digest);
  // Comes after the hash, which still reads spki, and before the check, so both outcomes free the
  // handles.
  cleanup();
  if (rv != GNUTLS_E_SUCCESS) return fail(fmt::format("sha256: {}", gnutls_strerror(rv)));
  return lowerHex(digest, sizeof digest);
}

Status Verifier::Verify(const std::vector<std::vector<uint8_t>>& chainDER) const {
  if (chainDER.empty()) return fail("no peer certificate (fail-closed)");
  auto fp = SPKIFingerprint(chainDER.front());
  if (!fp) return fail(Error::wrap("parse peer leaf certificate", fp.error()));
  // With no pins, as in a default-constructed Verifier, the lookup fails for every peer.
  if (!pins_.contains(*fp)) {
    return fail(fmt::format("spki pin mismatch: peer={} は払い出し pin に一致しない", *fp));
  }
  return {};
}

}  // namespace sd
