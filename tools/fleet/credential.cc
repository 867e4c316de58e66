// SPDX-License-Identifier: MIT
#include "credential.h"

#include <algorithm>

#include "file_read.h"

namespace wenvo::fleet {
namespace {

// The text must not be empty, because ok() takes an empty error for success.
CredentialRead failure(std::string text) {
  CredentialRead read;
  read.error = std::move(text);
  return read;
}

}  // namespace

CredentialRead read_credential_file(const std::string& path) {
  std::string bytes;
  if (std::string error = read_bounded_file(path, kMaxCredentialSize, bytes, Links::kRefuse);
      !error.empty()) {
    return failure(std::move(error));
  }
  // Without a newline find() gives npos, and min() then keeps the whole text. "pw\r\nnote" is cut
  // to "pw\r" here and to "pw" by the next step; blanks are kept.
  bytes.resize(std::min(bytes.find('\n'), bytes.size()));
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  if (bytes.empty()) return failure(path + " holds no password: its first line is empty");
  CredentialRead read;
  read.password = std::move(bytes);
  return read;
}

CredentialRead credential_path(const std::string& name, const char* credentials_directory,
                               std::string& path) {
  // An empty value is refused like an unset one, as it would make the path "/name", at the root.
  if (credentials_directory == nullptr || *credentials_directory == '\0') {
    return failure("credential '" + name +
                   "' needs $CREDENTIALS_DIRECTORY (LoadCredential= in the unit)");
  }
  // Keeps the path directly inside the directory: "../x" fails on its slash, ".." by itself.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return failure("credential '" + name + "' is no plain file name");
  }
  // Written on success only; the result then carries no password, which is still to be read from
  // this path.
  path = std::string(credentials_directory) + "/" + name;
  return {};
}

}  // namespace wenvo::fleet
