// CertStore: a folder of PEM files holding client certificates with their keys, and a "ca/"
// folder below it with the certificates that may issue the server's certificate.
#pragma once

#include <string>
#include <vector>

namespace platform {

// A client certificate picked from the store, as PEM text.
struct ClientCredentials {
  std::string file;                // the file it was found in
  std::string certificate;         // the certificate
  std::string key;                 // its private key
  std::vector<std::string> chain;  // the other certificates of its file, in file order
};

class CertStore {
 public:
  enum FindResult {
    FOUND = 0,
    NO_STORE = 1,  // the folder cannot be read; `error` holds errno
    NO_MATCH = 2,  // no certificate with that common name is valid now
    NO_KEY = 3,    // matching certificates exist, but none with a usable private key
  };

  // The folder the "CertStore" setting selects: 1 the machine's, anything else the user's.
  // $QV_CERT_DIR/machine and $QV_CERT_DIR/user when QV_CERT_DIR is set.
  static std::string FolderFor(int storeChoice);

  explicit CertStore(std::string folder) : m_folder(std::move(folder)) {}
  const std::string& Folder() const { return m_folder; }
  std::string CaFolder() const { return m_folder + "/ca"; }

  // The first certificate, in file-name order and then in file order, whose subject common name
  // equals `commonName` exactly, that is valid now and whose private key is in the same file or
  // in "<file>.key". Files that cannot be read or parsed are noted in `problems`.
  FindResult FindClient(const std::string& commonName, ClientCredentials& out, int& error,
                        std::vector<std::string>& problems) const;

  // Every certificate of the "ca/" folder's files, in file-name order, as PEM text.
  std::vector<std::string> CaCertificates(std::vector<std::string>& problems) const;

 private:
  std::string m_folder;
};

}  // namespace platform
