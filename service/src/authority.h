// The service's own certificate authority: made on first start and kept in the data folder;
// it issues the clients' certificates (the id as common name) and the service's own.
#ifndef OVALIN_SERVICE_AUTHORITY_H_
#define OVALIN_SERVICE_AUTHORITY_H_

#include <memory>
#include <string>

namespace qb7serv {

class Store;

struct KeyMaterial {
  std::string certificate_pem;
  std::string key_pem;
};

class Authority {
 public:
  Authority();
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // Loads "ca.pem" and "ca-key.pem" from the folder, or makes and writes them when missing.
  bool LoadOrCreate(const std::string& folder, std::string* error);
  // Loads the authority that `store` keeps, or makes one and offers it to the store (where
  // another service may have stored its own first: the stored one is used). "ca.pem" is written
  // into the folder for TLS and the operator; the key stays in the store.
  bool LoadOrCreateShared(Store* store, const std::string& folder, std::string* error);

  // A certificate with `common_name` signed by the authority, and its fresh key.
  // `server` asks for a TLS server certificate (with the name as IP or DNS alternative name).
  bool Issue(const std::string& common_name, bool server, KeyMaterial* out);

  const std::string& certificate_pem() const { return ca_pem_; }
  std::string certificate_file() const { return folder_ + "/ca.pem"; }

 private:
  bool Adopt(const std::string& cert_text, const std::string& key_text);
  bool Make(std::string* key_pem);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string folder_;
  std::string ca_pem_;
};

// The common name of a PEM certificate or of an OpenSSL X509 object (`x509` is X509*).
std::string CommonNameOf(const void* x509);

bool ReadWholeFile(const std::string& path, std::string* out);
bool WriteWholeFile(const std::string& path, const std::string& data);

}  // namespace qb7serv

#endif  // OVALIN_SERVICE_AUTHORITY_H_
