// Versions that --version reports, queried at run time from the libraries actually loaded.
#pragma once

#include <string>

namespace wenvo::consume {

// "0.1.0 (/usr/lib/.../libwenvo-consumer.so.0.1.0)": the version of the loaded shared library,
// read from its file name, and where it was loaded from; "unknown" when it cannot be found.
std::string library_version();

// "7.88.1 (OpenSSL/3.0.15)": curl_version_info() of the loaded libcurl.
std::string curl_version();

}  // namespace wenvo::consume
