#include "platform/net/CertStore.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace platform {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Keys protected by a passphrase are not usable: there is nobody to ask.
int NoPassphrase(char*, int, int, void*) { return -1; }

// False only when the file cannot be opened or the read fails hard; an empty file gives empty
// text, which the callers report as holding no PEM certificate.
bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

// Regular files of `folder` in name order; false with errno when it cannot be read.
bool ListFiles(const std::string& folder, std::vector<std::string>& names, int& error) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    error = errno;
    return false;
  }
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info{};
    // stat follows links, so a link to a regular file is listed, while subfolders such as "ca" are
    // skipped.
    if (stat((folder + "/" + name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      names.push_back(name);
    }
  }
  closedir(dir);
  // Byte order, not locale order: "B.pem" sorts before "a.pem", and this order decides which
  // certificate FindClient takes first.
  std::sort(names.begin(), names.end());
  return true;
}

std::vector<X509Ptr> ReadCertificates(const std::string& text) {
  std::vector<X509Ptr> certificates;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
    certificates.emplace_back(x);
  }
  ERR_clear_error();  // the end of the file reads as an error
  return certificates;
}

std::vector<KeyPtr> ReadKeys(const std::string& text) {
  std::vector<KeyPtr> keys;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // A private key reader stops at the first block that is not a key; walk every block instead.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
    const std::string type = name;
    // Matches "PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY" and also "ENCRYPTED PRIVATE KEY",
    // which then fails through NoPassphrase and is dropped.
    if (type.find("PRIVATE KEY") != std::string::npos) {
      // The block is written back out alone, so the generic key reader parses exactly this one
      // block.
      BioPtr one(BIO_new(BIO_s_mem()));
      PEM_write_bio(one.get(), name, header, data, length);
      if (EVP_PKEY* key = PEM_read_bio_PrivateKey(one.get(), nullptr, NoPassphrase, nullptr)) {
        keys.emplace_back(key);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Clears the end-of-data error and any failed key parses from the thread's OpenSSL error queue.
  ERR_clear_error();
  return keys;
}

std::string ToPem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  // The pointer is into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string ToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

bool CommonNameIs(X509* certificate, const std::string& name) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // Only the first common-name entry of the subject is compared, byte for byte after conversion to
  // UTF-8; a subject without one never matches.
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return false;
  unsigned char* text = nullptr;
  const int length =
      ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (length < 0) return false;
  const bool same = std::string(reinterpret_cast<char*>(text), static_cast<size_t>(length)) == name;
  OPENSSL_free(text);
  return same;
}

bool ValidNow(X509* certificate) {
  // X509_cmp_current_time gives 0 when a time cannot be read, so such a certificate never counts
  // as valid.
  return X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
         X509_cmp_current_time(X509_get0_notAfter(certificate)) > 0;
}

EVP_PKEY* MatchingKey(X509* certificate, const std::vector<KeyPtr>& keys) {
  for (const KeyPtr& key : keys) {
    if (X509_check_private_key(certificate, key.get()) == 1) return key.get();
  }
  ERR_clear_error();
  return nullptr;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

std::string CertStore::FolderFor(int storeChoice) {
  // A set, non-empty QV_CERT_DIR replaces both defaults: with QV_CERT_DIR=/srv/c, choice 1 gives
  // "/srv/c/machine" and 0 or 2 give "/srv/c/user".
  if (const char* root = std::getenv("QV_CERT_DIR"); root != nullptr && *root != '\0') {
    return std::string(root) + (storeChoice == 1 ? "/machine" : "/user");
  }
  if (storeChoice == 1) return "/etc/quorvane/certs";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share/quorvane/certs";
}

CertStore::FindResult CertStore::FindClient(const std::string& commonName, ClientCredentials& out,
                                            int& error, std::vector<std::string>& problems) const {
  std::vector<std::string> names;
  if (!ListFiles(m_folder, names, error)) return NO_STORE;
  bool named = false;
  for (const std::string& name : names) {
    // Key files are read only as companions of their certificate file, never searched for
    // certificates themselves.
    if (EndsWith(name, ".key")) continue;
    const std::string path = m_folder + "/" + name;
    std::string text;
    if (!ReadFile(path, text)) {
      problems.push_back(path + ": cannot be read");
      continue;
    }
    std::vector<X509Ptr> certificates = ReadCertificates(text);
    if (certificates.empty()) {
      problems.push_back(path + ": holds no PEM certificate");
      continue;
    }
    std::vector<KeyPtr> keys;
    // Keys are read at most once per file, and only after one of its certificates matches, so
    // other files are never parsed for keys.
    bool keysRead = false;
    for (X509Ptr& certificate : certificates) {
      if (!CommonNameIs(certificate.get(), commonName) || !ValidNow(certificate.get())) continue;
      // Records that a certificate matched name and date, which turns a final failure into NO_KEY
      // instead of NO_MATCH.
      named = true;
      if (!keysRead) {
        keys = ReadKeys(text);
        std::string keyText;
        if (ReadFile(path + ".key", keyText)) {
          for (KeyPtr& key : ReadKeys(keyText)) keys.push_back(std::move(key));
        }
        keysRead = true;
      }
      EVP_PKEY* key = MatchingKey(certificate.get(), keys);
      if (key == nullptr) {
        problems.push_back(path + ": no private key for '" + commonName + "' in it or in " + path +
                           ".key");
        continue;
      }
      out = ClientCredentials{};
      out.file = path;
      out.certificate = ToPem(certificate.get());
      out.key = ToPem(key);
      for (X509Ptr& other : certificates) {
        // Compared by object, so every other certificate of the file, even a second copy of this
        // one, joins the chain in file order.
        if (other != certificate) out.chain.push_back(ToPem(other.get()));
      }
      return FOUND;
    }
  }
  return named ? NO_KEY : NO_MATCH;
}

std::vector<std::string> CertStore::CaCertificates(std::vector<std::string>& problems) const {
  std::vector<std::string> result;
  std::vector<std::string> names;
  int error = 0;
  // A missing or unreadable ca folder gives an empty list with nothing noted in `problems`; its
  // errno is dropped.
  if (!ListFiles(CaFolder(), names, error)) return result;
  for (const std::string& name : names) {
    std::string text;
    const std::string path = CaFolder() + "/" + name;
    if (!ReadFile(path, text)) {
      problems.push_back(path + ": cannot be read");
      continue;
    }
    std::vector<X509Ptr> certificates = ReadCertificates(text);
    if (certificates.empty()) problems.push_back(path + ": holds no PEM certificate");
    for (X509Ptr& certificate : certificates) result.push_back(ToPem(certificate.get()));
  }
  return result;
}

}  // namespace platform
