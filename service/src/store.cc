/*
 * Holds the helpers shared by the store implementations, and opens a PostgreSQL or SQLite store
 * depending on the form of the location.
 */
#include "store.h"

#include <openssl/evp.h>

#include "postgres_store.h"
#include "sqlite_store.h"

namespace qb7serv {

// Hashes the first `count` lines with SHA-256, each followed by CR LF; `count` must not exceed
// lines.size(). Any failed OpenSSL step gives an empty string.
std::string LogBatchDigest(const std::vector<std::string>& lines, size_t count) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  for (size_t n = 0; ok && n < count; ++n) {
    // Lines never hold CR or LF, so CR LF separates them unambiguously.
    ok = EVP_DigestUpdate(ctx, lines[n].data(), lines[n].size()) == 1 &&
         EVP_DigestUpdate(ctx, "\r\n", 2) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &size) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? std::string(reinterpret_cast<char*>(digest), size) : std::string();
}

const char* ItemKindName(ItemKind kind) {
  switch (kind) {
    case ItemKind::kJpeg: return "jpeg";
    case ItemKind::kImage: return "image";
    case ItemKind::kProperty: return "property";
  }
  // Reached only for a value outside the three enumerators, which is then named as jpeg.
  return "jpeg";
}

std::optional<ItemKind> ParseItemKind(const std::string& name) {
  if (name == "jpeg") return ItemKind::kJpeg;
  if (name == "image") return ItemKind::kImage;
  if (name == "property") return ItemKind::kProperty;
  return std::nullopt;
}

bool IsDatabaseUrl(const std::string& location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Store> OpenStore(const std::string& location, std::string* error) {
  if (IsDatabaseUrl(location)) {
    auto store = std::make_unique<PostgresStore>();
    if (!store->Open(location, error)) return nullptr;
    return store;
  }
  // Every location that is not a PostgreSQL URL is taken as an SQLite file path.
  auto store = std::make_unique<SqliteStore>();
  if (!store->Open(location, error)) return nullptr;
  return store;
}

}  // namespace qb7serv
