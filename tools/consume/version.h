// SPDX-License-Identifier: MIT
// Versions that --version reports, queried at run time from the libraries actually loaded.
#pragma once

#include <string>

namespace wenvo::consume {

// "0.2.0 (/usr/lib/.../libwenvo-consumer.so.0.2.0)": wenvo::version() of the library loaded,
// and the file it was loaded from (left out when the library is linked in statically).
std::string library_version();

// "7.88.1 (OpenSSL/3.0.15)": curl_version_info() of the loaded libcurl.
std::string curl_version();

}  // namespace wenvo::consume
