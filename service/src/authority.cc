/*
 * Manages a certificate authority with OpenSSL. Its P-256 key and self-signed certificate are
 * either parsed from PEM text, taken from two files in a folder or from a Store, or generated and
 * then saved. Impl holds the parsed key and certificate, and ca_pem_ holds the certificate text.
 * Adopt and Make fill both, and Issue refuses to sign until both are set. Every OpenSSL object is
 * held by a unique_ptr with Deleter, so each early return frees what was built so far.
 * CommonNameOf reads the single common name from a peer's certificate.
 */
#include "authority.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/file.h"
#include "store.h"

namespace qb7serv {
namespace {

// One functor with an overload per OpenSSL type serves all four unique_ptr aliases below.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter>;

// BIO_get_mem_data only points into the BIO's buffer, so the text is copied into a string before
// the caller frees the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The key is written unencrypted, with no cipher and no passphrase. An empty string means failure,
// and callers test for emptiness.
std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    return {};
  return BioText(bio.get());
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return {};
  return BioText(bio.get());
}

// The context binds issuer and subject, so values such as "hash" and "keyid:always" can be
// computed from their keys. The nodb form gives no configuration database to look values up in.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` named `common_name`, valid from now for `days`, not yet signed.
CertPtr NewCertificate(EVP_PKEY* key, const std::string& common_name, long days) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // The serial is 16 random bytes. Clearing the top bit keeps the ASN.1 INTEGER positive.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  // Version value 2 means X.509 v3, which is what allows the extensions added later.
  ok = ok && X509_set_version(cert.get(), 2) == 1;
  // notBefore is set one hour in the past, so a peer whose clock runs slightly behind still
  // accepts the certificate.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
  // The lifetime is given in days and turned into seconds here. For example, 3650 days is
  // 315,360,000 seconds.
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                        -1, -1, 0) == 1;
  // Any failed step gives null, and CertPtr frees the half-built certificate.
  if (!ok) return nullptr;
  return cert;
}

}  // namespace

// Keeps the OpenSSL types out of the header.
struct Authority::Impl {
  KeyPtr key;
  CertPtr cert;
};

Authority::Authority() : impl_(std::make_unique<Impl>()) {}
Authority::~Authority() = default;

bool ReadWholeFile(const std::string& path, std::string* out) {
  return platform::ReadWholeFile(path, out);
}

// Written beside and renamed over, so that a killed service never leaves half a file.
bool WriteWholeFile(const std::string& path, const std::string& data) {
  return platform::WriteFileAtomically(path, data);
}

// Both texts are parsed before either result is checked. On failure, ca_pem_ is left as it was,
// but impl_ may hold one parsed object and one null, so Issue refuses to sign.
bool Authority::Adopt(const std::string& cert_text, const std::string& key_text) {
  BioPtr cert_bio(BIO_new_mem_buf(cert_text.data(), static_cast<int>(cert_text.size())));
  BioPtr key_bio(BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size())));
  impl_->cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  impl_->key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!impl_->cert || !impl_->key) return false;
  ca_pem_ = cert_text;
  return true;
}

// A new self-signed authority in memory; its certificate in ca_pem_, its key in *key_pem.
bool Authority::Make(std::string* key_pem) {
  // A fresh P-256 key is made on every call, replacing any key held before.
  impl_->key.reset(EVP_EC_gen("P-256"));
  if (!impl_->key) return false;
  impl_->cert = NewCertificate(impl_->key.get(), "qb7serv authority", 3650);
  X509* cert = impl_->cert.get();
  // The certificate is self-signed: the issuer is its own subject, and the extension context uses
  // it as its own issuer. The critical CA:TRUE and keyCertSign extensions mark it as an authority.
  // Signing comes last because the extensions are part of what gets signed.
  bool ok = cert != nullptr &&
            X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1 &&
            AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
            AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            AddExtension(cert, cert, NID_subject_key_identifier, "hash") &&
            X509_sign(cert, impl_->key.get(), EVP_sha256()) > 0;
  // On failure both outputs are cleared. The return value tests emptiness, so a PEM encoding
  // failure after a good signature also counts as failure.
  ca_pem_ = ok ? CertPem(cert) : std::string();
  *key_pem = ok ? KeyPem(impl_->key.get()) : std::string();
  return !ca_pem_.empty() && !key_pem->empty();
}

// An existing pair is used only when both files can be read. If either file is missing, a new
// authority is made and overwrites both files.
bool Authority::LoadOrCreate(const std::string& folder, std::string* error) {
  folder_ = folder;
  std::string cert_text, key_text;
  if (ReadWholeFile(folder + "/ca.pem", &cert_text) &&
      ReadWholeFile(folder + "/ca-key.pem", &key_text)) {
    // A pair that exists but cannot be parsed is reported as an error and is never replaced.
    if (Adopt(cert_text, key_text)) return true;
    if (error) *error = "the authority's certificate or key in " + folder + " is unreadable";
    return false;
  }
  std::string key_pem;
  // The key first: a certificate on disk without its key would be taken as a broken authority.
  bool ok = Make(&key_pem) && WriteWholeFile(folder + "/ca-key.pem", key_pem) &&
            WriteWholeFile(folder + "/ca.pem", ca_pem_);
  if (!ok && error) *error = "cannot make the authority in " + folder;
  return ok;
}

// The store decides which authority wins. After offering ours, the code loads again, so if another
// service stored its authority first, that one is adopted instead. The key is never written to the
// folder.
bool Authority::LoadOrCreateShared(Store* store, const std::string& folder, std::string* error) {
  folder_ = folder;
  std::string cert_text, key_text;
  if (!store->LoadAuthority(&cert_text, &key_text)) {
    std::string key_pem;
    if (!Make(&key_pem) || !store->OfferAuthority(ca_pem_, key_pem) ||
        !store->LoadAuthority(&cert_text, &key_text)) {
      if (error) *error = "cannot make the authority in the database";
      return false;
    }
  }
  if (!Adopt(cert_text, key_text)) {
    if (error) *error = "the authority's certificate or key in the database is unreadable";
    return false;
  }
  // ca.pem is rewritten on every start from the store's certificate.
  if (!WriteWholeFile(certificate_file(), ca_pem_)) {
    if (error) *error = "cannot write " + certificate_file();
    return false;
  }
  return true;
}

bool Authority::Issue(const std::string& common_name, bool server, KeyMaterial* out) {
  if (!impl_->cert || !impl_->key) return false;
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return false;
  // Server certificates last 825 days, and client certificates last 3650 days.
  CertPtr cert = NewCertificate(key.get(), common_name, server ? 825 : 3650);
  X509* ca = impl_->cert.get();
  bool ok = cert && X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) == 1 &&
            AddExtension(cert.get(), ca, NID_basic_constraints, "critical,CA:FALSE") &&
            AddExtension(cert.get(), ca, NID_key_usage, "critical,digitalSignature") &&
            AddExtension(cert.get(), ca, NID_ext_key_usage, server ? "serverAuth" : "clientAuth") &&
            AddExtension(cert.get(), ca, NID_authority_key_identifier, "keyid:always");
  if (ok && server) {
    bool is_ip = common_name.find_first_not_of("0123456789.") == std::string::npos;
    std::string alt = (is_ip ? "IP:" : "DNS:") + common_name;
    ok = AddExtension(cert.get(), ca, NID_subject_alt_name, alt.c_str());
  }
  // The certificate is signed with the authority's key only after every extension has been added.
  ok = ok && X509_sign(cert.get(), impl_->key.get(), EVP_sha256()) > 0;
  if (!ok) return false;
  out->certificate_pem = CertPem(cert.get());
  out->key_pem = KeyPem(key.get());
  return !out->certificate_pem.empty() && !out->key_pem.empty();
}

std::string CommonNameOf(const void* x509) {
  if (!x509) return {};
  X509_NAME* name = X509_get_subject_name(static_cast<const X509*>(x509));
  int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  // A second common name makes the certificate ambiguous: it names no client.
  if (X509_NAME_get_index_by_NID(name, NID_commonName, index) >= 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  // ASN1_STRING_to_UTF8 allocates the buffer, so it is freed here after being copied into out.
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace qb7serv
