// Per-connection DTLS certificates and the tracer hook that routes them.
// Each connection's DTLS decoder (which holds its DTLS identity) is made on that connection's own
// webrtcbin thread while the offer is applied; a tracer hook gives it the connection's certificate
// as it is created, before the transport names its connection. Without it, webrtcbin's DTLS
// elements share one process-wide certificate.
#include "rtc/dtls_certificate.hpp"

#include <gst/gst.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

namespace qb::rtc::detail {

Result<std::string> make_dtls_certificate() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  if (!key)
    return fail("Failed to generate the DTLS key");
  X509 *cert = X509_new();
  std::string pem;
  bool ok = cert != nullptr;
  if (ok) {
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_set_version(cert, 2);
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
      text.push_back(hex[digest[i] >> 4]);
      text.push_back(hex[digest[i] & 15]);
    }
  }
  X509_free(cert);
  BIO_free(bio);
  return text;
}

namespace {

struct CertificateRoute {
  const void *owner = nullptr; // only to tell whose entry it is; never used to reach it
  std::weak_ptr<const std::string> certificate;
};
struct CertificateRouting {
  std::mutex m;
  std::map<GThread *, CertificateRoute> by_thread;
};
CertificateRouting &certificate_routing() {
  static auto *routing = new CertificateRouting;
  return *routing;
}

struct QbDtlsTracer {
  GstTracer parent;
};
struct QbDtlsTracerClass {
  GstTracerClass parent;
};
G_DEFINE_TYPE(QbDtlsTracer, qb_dtls_tracer, GST_TYPE_TRACER)
void qb_dtls_tracer_class_init(QbDtlsTracerClass *) {}
void qb_dtls_tracer_init(QbDtlsTracer *) {}

void on_element_new(GstTracer *, GstClockTime, GstElement *element) {
  GstElementFactory *factory = gst_element_get_factory(element);
  if (!factory ||
      g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "dtlssrtpdec") != 0)
    return;
  std::shared_ptr<const std::string> certificate;
  {
    auto &r = certificate_routing();
    std::lock_guard lock(r.m);
    auto it = r.by_thread.find(g_thread_self());
    if (it != r.by_thread.end())
      certificate = it->second.certificate.lock();
  }
  if (certificate)
    g_object_set(element, "pem", certificate->c_str(), nullptr);
}

} // namespace

void route_certificate(GThread *thread, const void *owner,
                       std::weak_ptr<const std::string> certificate) {
  auto &r = certificate_routing();
  std::lock_guard lock(r.m);
  r.by_thread[thread] = CertificateRoute{owner, std::move(certificate)};
}

// A thread's address can come back for a later connection's thread, so only the entry this
// connection made is dropped.
void forget_operations_thread(GThread *thread, const void *owner) {
  auto &r = certificate_routing();
  std::lock_guard lock(r.m);
  auto it = r.by_thread.find(thread);
  if (it != r.by_thread.end() && it->second.owner == owner)
    r.by_thread.erase(it);
}

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    auto *tracer = static_cast<GstTracer *>(g_object_new(qb_dtls_tracer_get_type(), nullptr));
    gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(&on_element_new));
  });
}

} // namespace qb::rtc::detail
