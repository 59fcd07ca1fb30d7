/*
 * Wraps OpenSSL for Ed25519 signatures, X25519 key agreement, HKDF with SHA-256 and AES-256-GCM,
 * checking key and nonce sizes before the library sees them. OpenSSL objects are held in
 * unique_ptrs, so early returns free them. Generated keys take the same path as imported ones:
 * random bytes are drawn and handed to ed25519FromSeed or x25519FromPrivate. Both HKDF steps share
 * hkdf, and sealing and opening share gcm.
 */
#include "notary/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

#include <fmt/format.h>

namespace sd::notary {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reports the oldest queued error and empties the rest, so a stale entry cannot turn up as the
// cause of a later failure. The queue belongs to the thread, so this has to run on the thread
// where the call failed.
std::string sslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Serves both key types, as Ed25519 and X25519 public keys are each 32 bytes. len goes in as the
// buffer size and comes back as the size written.
Result<Bytes> rawPublic(EVP_PKEY* key) {
  Bytes pub(32);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != 32) {
    return fail(fmt::format("raw public key: {}", sslError()));
  }
  return pub;
}

// An empty source means the system generator; a supplied one decides every byte, which makes key
// generation repeatable.
Status fillRandom(const RandomSource& rand, std::span<uint8_t> out) {
  return rand ? rand(out) : systemRandom(out);
}

// Extract reads the salt and takes the input keying material as its key; expand reads info and
// takes the extracted key.
Result<Bytes> hkdf(int mode, ByteView salt, ByteView key, ByteView info, size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return fail(fmt::format("fetch HKDF: {}", sslError()));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return fail(fmt::format("HKDF context: {}", sslError()));
  char digest[] = "SHA256";
  // Room for mode, digest, key, either salt or info, and the end marker; one more parameter needs
  // a larger array. The entries hold pointers, not copies, so mode, digest and zeros must stay
  // alive until the derive call.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(key.data()), key.size());
  // An absent salt is HashLen zero bytes (RFC 5869 section 2.2); HMAC pads its key with
  // zeros, so that is the same value, and OpenSSL refuses an empty one.
  uint8_t zeros[32] = {};
  if (salt.empty()) salt = ByteView(zeros, sizeof zeros);
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  } else if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  // Expand can give at most 255 blocks of 32 bytes, 8160 in all; a longer request fails here.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return fail(sslError());
  }
  return out;
}

}  // namespace

Status systemRandom(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return fail(fmt::format("random source: {}", sslError()));
  }
  return {};
}

// The length check returns early, so only the contents, not the length, are kept out of the
// timing. Two empty views are equal and never reach the library.
bool ctEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Combines all bytes without stopping at the first non-zero one, so the running time does not tell
// where that byte is. An empty view counts as zero.
bool ctIsZero(ByteView a) {
  uint8_t acc = 0;
  for (uint8_t b : a) acc |= b;
  return acc == 0;
}

Bytes sha256(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Result<Ed25519KeyPair> ed25519FromSeed(ByteView seed) {
  if (seed.size() != 32) return fail("ed25519: seed must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(fmt::format("ed25519: {}", sslError()));
  auto pub = rawPublic(key.get());
  if (!pub) return fail(Error::wrap("ed25519", pub.error()));
  Ed25519KeyPair kp;
  // The private key is the 32-byte seed followed by the 32-byte public key, the 64-byte layout
  // that ed25519Sign expects.
  kp.priv.assign(seed.begin(), seed.end());
  kp.priv.insert(kp.priv.end(), pub->begin(), pub->end());
  kp.pub = std::move(*pub);
  return kp;
}

Result<Ed25519KeyPair> ed25519Generate(const RandomSource& rand) {
  Bytes seed(32);
  if (auto st = fillRandom(rand, seed); !st) return fail(st.error());
  auto kp = ed25519FromSeed(seed);
  // Wipes the local seed whether or not the key was built. The returned pair still contains it in
  // priv, and wiping that copy is left to the caller.
  OPENSSL_cleanse(seed.data(), seed.size());
  return kp;
}

Result<Bytes> ed25519Sign(ByteView priv, ByteView message) {
  if (priv.size() != 64) return fail("ed25519: private key must be 64 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), 32));
  if (!key) return fail(fmt::format("ed25519: {}", sslError()));
  auto pub = rawPublic(key.get());
  if (!pub) return fail(Error::wrap("ed25519", pub.error()));
  // OpenSSL is given only the seed half, so the stored public half is compared with the derived
  // one. Without this, a mixed-up key would produce signatures that do not verify under the public
  // key it carries.
  if (!ctEqual(*pub, priv.subspan(32))) {
    return fail("ed25519: private key's public half does not belong to its seed");
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; it also needs the whole message in
  // one call, hence EVP_DigestSign without updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail(fmt::format("ed25519: sign init: {}", sslError()));
  }
  Bytes sig(64);
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != 64) {
    return fail(fmt::format("ed25519: sign: {}", sslError()));
  }
  return sig;
}

// Wrong sizes, an unusable key and a bad signature all give plain false. The error queue is
// emptied on the way out, so a rejected signature does not show up in a later sslError text.
bool ed25519Verify(ByteView pub, ByteView message, ByteView sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // The call can return 0 or a negative value on failure, so only 1 counts as valid.
  bool ok =
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<X25519KeyPair> x25519FromPrivate(ByteView priv) {
  if (priv.size() != 32) return fail("x25519: private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) return fail(fmt::format("x25519: {}", sslError()));
  auto pub = rawPublic(key.get());
  if (!pub) return fail(Error::wrap("x25519", pub.error()));
  // The private bytes are kept as given; X25519 adjusts the fixed bits itself when the key is
  // used.
  return X25519KeyPair{Bytes(priv.begin(), priv.end()), std::move(*pub)};
}

Result<X25519KeyPair> x25519Generate(const RandomSource& rand) {
  Bytes priv(32);
  if (auto st = fillRandom(rand, priv); !st) return fail(st.error());
  auto kp = x25519FromPrivate(priv);
  OPENSSL_cleanse(priv.data(), priv.size());
  return kp;
}

// Both sides get the same 32 bytes, each from its own private key and the other's public key. The
// result is raw key material, meant to go through a key derivation such as hkdfExtract before use.
Result<Bytes> x25519(ByteView priv, ByteView peerPub) {
  if (priv.size() != 32) return fail("x25519: private key must be 32 bytes");
  if (peerPub.size() != 32) return fail("x25519: peer public key must be 32 bytes");
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), 32));
  if (!own || !peer) return fail(fmt::format("x25519: {}", sslError()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return fail(fmt::format("x25519: {}", sslError()));
  }
  Bytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return fail(fmt::format("x25519: derive: {}", sslError()));
  }
  // A peer key of low order forces this result whatever the private key is, so the secret would be
  // known to everyone.
  if (ctIsZero(out)) return fail("x25519: derive: all-zero shared secret");
  return out;
}

// The result is 32 bytes, the SHA-256 output size, and serves as prk for hkdfExpand.
Result<Bytes> hkdfExtract(ByteView salt, ByteView ikm) {
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, 32);
}

Result<Bytes> hkdfExpand(ByteView prk, ByteView info, size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

namespace {

// The sealed form is the ciphertext followed by a 16-byte tag, so sealing 5 bytes gives 21 and
// opening 21 gives 5. The caller chooses the nonce and must not use one twice with the same key,
// as that breaks GCM.
Result<Bytes> gcm(bool seal, ByteView key, ByteView nonce, ByteView aad, ByteView in) {
  if (key.size() != 32) return fail("aes: key must be 32 bytes");
  if (nonce.size() != 12) return fail("gcm: nonce must be 12 bytes");
  if (!seal && in.size() < 16) return fail("gcm: message authentication failed");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(fmt::format("gcm: {}", sslError()));
  const size_t bodyLen = seal ? in.size() : in.size() - 16;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data(),
                        seal ? 1 : 0) != 1) {
    return fail(fmt::format("gcm: {}", sslError()));
  }
  int len = 0;
  // With no output buffer the data is authenticated but not encrypted. It has to go in before the
  // body, and opening needs the same bytes as sealing.
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail(fmt::format("gcm: {}", sslError()));
  }
  Bytes out(bodyLen + (seal ? 16 : 0));
  if (bodyLen > 0 &&
      EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(bodyLen)) != 1) {
    return fail(fmt::format("gcm: {}", sslError()));
  }
  // The expected tag must be in place before the final call, which does the comparison.
  if (!seal) {
    Bytes tag(in.end() - 16, in.end());
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  }
  // GCM has no padding, so the final call writes nothing here; the buffer only satisfies the
  // interface.
  uint8_t tail[16];
  if (EVP_CipherFinal_ex(ctx.get(), tail, &len) != 1) {
    ERR_clear_error();
    // The plaintext was already written to out before the tag was checked, so it is wiped and not
    // returned.
    if (!seal) OPENSSL_cleanse(out.data(), out.size());
    return fail("gcm: message authentication failed");
  }
  // The tag exists only after the final call; it goes into the 16 bytes reserved behind the
  // ciphertext.
  if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + bodyLen) != 1) {
    return fail(fmt::format("gcm: {}", sslError()));
  }
  return out;
}

}  // namespace

Result<Bytes> aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return gcm(true, key, nonce, aad, plaintext);
}

Result<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  return gcm(false, key, nonce, aad, sealed);
}

}  // namespace sd::notary
