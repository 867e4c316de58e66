// SPDX-License-Identifier: MIT
#include "ca_store.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <new>
#include <optional>
#include <utility>

namespace wenvo {
namespace {

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Every certificate of a PEM file, as OpenSSL's own loading of a CA file takes them.
std::shared_ptr<const CaCertificates> parse(const std::string& path) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  STACK_OF(X509_INFO)* const infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos == nullptr) return nullptr;
  std::vector<X509*> certificates;
  bool complete = true;
  try {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* const info = sk_X509_INFO_value(infos, i);
      if (info->x509 == nullptr) continue;
      certificates.push_back(info->x509);
      info->x509 = nullptr;  // owned by `certificates` now
    }
  } catch (const std::bad_alloc&) {
    complete = false;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (!complete || certificates.empty()) {
    for (X509* certificate : certificates) X509_free(certificate);
    return nullptr;
  }
  return std::make_shared<const CaCertificates>(std::move(certificates));
}

}  // namespace

CaCertificates::~CaCertificates() {
  for (X509* certificate : certificates_) X509_free(certificate);
}

bool CaCertificates::add_to(X509_STORE* store) const {
  for (X509* certificate : certificates_) {
    if (X509_STORE_add_cert(store, certificate) != 1) return false;
  }
  return true;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

std::shared_ptr<const CaCertificates> CaFileCache::certificates(const std::string& path) {
  const std::optional<FileIdentity> identity = identity_of(path);
  if (!identity) return nullptr;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(path);
    if (found != entries_.end() && found->second.identity == *identity) {
      return found->second.certificates;
    }
  }
  // Parsed outside the lock, so that threads reading other files go on meanwhile. The
  // identity is the one seen before reading: a change while the file is read makes the
  // next caller read it again.
  std::shared_ptr<const CaCertificates> parsed = parse(path);
  if (!parsed) return nullptr;
  const std::lock_guard<std::mutex> lock(mutex_);
  entries_[path] = Entry{*identity, parsed};
  return parsed;
}

CaFileCache& CaFileCache::process() {
  // The one piece of process-wide state in the library: what it shares is exactly what the
  // consumers of different loops would otherwise each parse for themselves.
  static CaFileCache cache;
  return cache;
}

}  // namespace wenvo
