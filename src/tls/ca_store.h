// SPDX-License-Identifier: MIT
// Internal: the certificates of CA files, parsed once per version of each file and shared by
// every transfer of the process, whatever loop or thread it runs on.

#ifndef WENVO_SRC_TLS_CA_STORE_H_
#define WENVO_SRC_TLS_CA_STORE_H_

#include <openssl/x509.h>
#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wenvo {

// The certificates of one CA file as it was read; immutable, so any thread may use it.
class CaCertificates {
 public:
  explicit CaCertificates(std::vector<X509*> certificates)
      : certificates_(std::move(certificates)) {}
  ~CaCertificates();
  CaCertificates(const CaCertificates&) = delete;
  CaCertificates& operator=(const CaCertificates&) = delete;

  // Adds every certificate to `store` (the store takes its own references); false when
  // OpenSSL refuses one.
  bool add_to(X509_STORE* store) const;
  std::size_t size() const { return certificates_.size(); }

 private:
  std::vector<X509*> certificates_;
};

// A file as stat() finds it: when any of these differ, the file has changed.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  bool operator==(const FileIdentity& other) const;
};

// Parsing a system-sized bundle takes milliseconds, too long to repeat on a loop thread at
// every handshake of hundreds of consumers; a stat() is cheap. Thread-safe.
class CaFileCache {
 public:
  // The certificates of `path` as the file is now: those parsed before while the file keeps
  // the identity it had then, else parsed anew (and kept for the next caller). Null when the
  // file cannot be found or read or holds no certificate: the caller then leaves the file to
  // libcurl, which reports why.
  std::shared_ptr<const CaCertificates> certificates(const std::string& path);

  // The cache every consumer of the process shares: consumers on several loops and threads
  // read the same bundles, so one parse serves them all.
  static CaFileCache& process();

 private:
  struct Entry {
    FileIdentity identity;
    std::shared_ptr<const CaCertificates> certificates;
  };

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace wenvo

#endif  // WENVO_SRC_TLS_CA_STORE_H_
