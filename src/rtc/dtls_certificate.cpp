// Per-connection DTLS certificates: a fresh key and a self-signed certificate for each.
#include "rtc/dtls_certificate.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace qb::rtc::detail {

// Makes one connection's DTLS identity: a fresh P-256 key and a self-signed certificate for it,
// returned as one PEM text, and reads a PEM text back to give its SHA-256 fingerprint in the
// "sha-256 AB:CD:..." form. Any OpenSSL step that fails frees what was made so far and yields a
// failure.
Result<std::string> make_dtls_certificate() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  if (!key)
    return fail("Failed to generate the DTLS key");
  // A serial from a random source that failed cannot be trusted, nor the key made from it.
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) {
    EVP_PKEY_free(key);
    return fail("Failed to generate the DTLS certificate: no random serial");
  }
  X509 *cert = X509_new();
  std::string pem;
  // From here every step folds into ok, so one failed call skips the rest and the frees at the end
  // still run.
  bool ok = cert != nullptr;
  if (ok) {
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // Versions count from zero, so 2 is X.509 v3.
    X509_set_version(cert, 2);
    // Valid from one day before now until thirty days after.
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("quillbeam"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    ok = ok && X509_set_pubkey(cert, key) && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    BIO *bio = BIO_new(BIO_s_mem());
    // The certificate comes first, then the unencrypted private key.
    ok = bio && PEM_write_bio_X509(bio, cert) &&
         PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    if (ok) {
      char *data = nullptr;
      long len = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<std::size_t>(len));
    }
    BIO_free(bio);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok)
    return fail("Failed to generate the DTLS certificate");
  return pem;
}

std::string certificate_fingerprint(const std::string &pem) {
  BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Unreadable PEM leaves text empty, and that empty string is returned.
  X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string text;
  if (cert && X509_digest(cert, EVP_sha256(), digest, &length)) {
    static const char *hex = "0123456789ABCDEF";
    text = "sha-256 ";
    for (unsigned int i = 0; i < length; ++i) {
      if (i)
        text.push_back(':');
      // Each byte gives two hex digits, high nibble first: 0xAB gives "A" then "B".
      text.push_back(hex[digest[i] >> 4]);
      text.push_back(hex[digest[i] & 15]);
    }
  }
  X509_free(cert);
  BIO_free(bio);
  return text;
}

} // namespace qb::rtc::detail
