// SPDX-License-Identifier: MIT
// Internal: the device's URL, as set_host() builds it from the application's parts.

#ifndef WENVO_SRC_DEVICE_ADDRESS_H_
#define WENVO_SRC_DEVICE_ADDRESS_H_

#include <string>

#include "transfer.h"  // CurlUrlPtr

namespace wenvo {

// The URL of the device's frame stream at `host` and `port`, with the serial as its query
// when one is given; the scheme is left for each transfer to set. Refuses, with
// std::invalid_argument naming the part and the first refused byte, what would change the
// request libcurl makes: control characters in the host (a NUL would cut it short), control
// characters, blanks or '#' in the serial, control
// characters or '"' in the user name (which Digest puts into a header as it is), and a
// port outside 1 to 65535. libcurl's own refusals throw the same way, naming the URL part.
CurlUrlPtr make_device_url(const std::string& host, int port, const std::string& username,
                           const std::string& serial);

}  // namespace wenvo

#endif  // WENVO_SRC_DEVICE_ADDRESS_H_
