// SPDX-License-Identifier: MIT
// A device's password from a file: a file named in the inventory, or a credential that
// systemd's LoadCredential= put under $CREDENTIALS_DIRECTORY. Read on the main thread only.
#pragma once

#include <cstddef>
#include <string>

namespace wenvo::fleet {

// The most a credential file may hold; a password is far shorter.
inline constexpr std::size_t kMaxCredentialSize = 4096;

struct CredentialRead {
  std::string password;  // the first line, without its line end
  std::string error;     // empty on success: names the file and the reason
  bool ok() const { return error.empty(); }
};

// Reads the first line of `path`. The file is opened without following a link at its last
// component and without blocking (a FIFO neither hangs the open nor is read), must be a
// regular file, and is read up to kMaxCredentialSize bytes: a larger one is refused.
CredentialRead read_credential_file(const std::string& path);

// The path of credential `name` under `credentials_directory` ($CREDENTIALS_DIRECTORY), or an
// error when the directory is unset or the name is no plain file name.
CredentialRead credential_path(const std::string& name, const char* credentials_directory,
                               std::string& path);

}  // namespace wenvo::fleet
