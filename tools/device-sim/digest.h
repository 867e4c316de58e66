// SPDX-License-Identifier: MIT
// HTTP Digest authentication (qop=auth, MD5 or SHA-256) with a fresh nonce per challenge.
//
// libmicrohttpd 0.9.75 derives its nonces from the current second, so clients challenged in the
// same second share a nonce and all but the first are refused as replays. Devices are hit by
// reconnecting clients all the time, so the simulator issues and checks its own nonces.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wenvo::sim {

// Lower-case hex digest of `data` (MD5 or SHA-256).
std::string digest_hex(bool sha256, std::string_view data);

// The request-digest a client computes (RFC 7616, qop=auth; without qop when `qop` is empty).
std::string digest_response(bool sha256, std::string_view user, std::string_view realm,
                            std::string_view password, std::string_view method,
                            std::string_view uri, std::string_view nonce, std::string_view nc,
                            std::string_view cnonce, std::string_view qop);

// Parameters of an "Authorization: Digest ..." header; empty when it is not one.
std::map<std::string, std::string> parse_digest_header(std::string_view header);

class DigestAuth {
 public:
  enum class Result { kOk, kDenied, kStale };

  DigestAuth(std::string realm, std::string user, std::string password, bool sha256,
             std::string secret);

  // Value of a WWW-Authenticate header with a new nonce.
  std::string challenge(bool stale);

  // Checks an Authorization header for a request with `method` and request-target `uri`.
  Result check(std::string_view header, std::string_view method, std::string_view uri);

 private:
  std::string make_nonce(std::uint64_t issued, std::uint64_t counter) const;

  const std::string realm_;
  const std::string user_;
  const std::string password_;
  const bool sha256_;
  const std::string secret_;
  const std::string opaque_;

  std::mutex mutex_;
  std::uint64_t counter_ = 0;
  // Highest nonce count seen per nonce, to refuse replays; oldest forgotten first.
  std::unordered_map<std::string, std::uint64_t> seen_;
  std::deque<std::string> seen_order_;
};

}  // namespace wenvo::sim
