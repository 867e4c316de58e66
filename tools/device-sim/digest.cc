// SPDX-License-Identifier: MIT
#include "digest.h"

#include <openssl/evp.h>

#include <strings.h>

#include <cctype>
#include <chrono>
#include <cstdlib>

namespace wenvo::sim {
namespace {

// Issues HTTP Digest challenges and judges the answers. challenge() takes a number under the mutex
// and builds a nonce that carries its own keyed hash; check() splits the header into parameters,
// rebuilds that hash, recomputes the response from the stored credentials and last looks at the
// nonce counts already seen. A nonce enters the replay table only after its hash, the credentials
// and its age have passed, so refused requests take no room there. counter_, seen_ and seen_order_
// are touched only under mutex_; the other data members are const and read without it.
constexpr std::uint64_t kNonceLifetimeSeconds = 300;
// Bounds seen_ and seen_order_: accepting nonce number 65537 drops the one accepted first.
constexpr std::size_t kRememberedNonces = 65536;

// Collects the differences of all byte pairs instead of returning at the first mismatch, so the
// running time does not tell how many leading characters were right. The shorter string is padded
// with zero bytes; the length test keeps "a" and "a" plus a zero byte unequal.
bool equal_secret(std::string_view a, std::string_view b) {
  unsigned diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// Fills from the right, four bits a step: 0x1a with 2 digits writes 'a', then '1'. Short values
// keep leading zeros, and bits beyond `digits` are dropped.
std::string hex16(std::uint64_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kHex[v & 15];
  return out;
}

// A steady clock, so setting the system time neither expires nor renews a nonce. Only differences
// between two readings mean anything.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

std::string digest_hex(bool sha256, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), md, &length, sha256 ? EVP_sha256() : EVP_md5(),
                 nullptr) != 1) {
    return {};
  }
  std::string out;
  // Two digits per byte: 32 characters for MD5, 64 for SHA-256.
  for (unsigned int i = 0; i < length; ++i) out += hex16(md[i], 2);
  return out;
}

std::string digest_response(bool sha256, std::string_view user, std::string_view realm,
                            std::string_view password, std::string_view method,
                            std::string_view uri, std::string_view nonce, std::string_view nc,
                            std::string_view cnonce, std::string_view qop) {
  const auto join = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    bool first = true;
    for (const std::string_view part : parts) {
      // The colon goes before every part but the first, so an empty part still leaves its place:
      // u, empty, p gives "u::p".
      if (!first) s.push_back(':');
      first = false;
      s.append(part.data(), part.size());
    }
    return s;
  };
  const std::string ha1 = digest_hex(sha256, join({user, realm, password}));
  const std::string ha2 = digest_hex(sha256, join({method, uri}));
  // Without qop, nc and cnonce stay out of the hash.
  if (qop.empty()) return digest_hex(sha256, join({ha1, nonce, ha2}));
  return digest_hex(sha256, join({ha1, nonce, nc, cnonce, qop, ha2}));
}

namespace {

void skip_blanks(std::string_view h, std::size_t& i) {
  while (i < h.size() && h[i] == ' ') ++i;
}

// A parameter's name at `i`, lower-cased.
std::string read_key(std::string_view h, std::size_t& i) {
  std::string key;
  // Stops at '=' without consuming it; the caller tests for it.
  while (i < h.size() && h[i] != '=' && h[i] != ' ' && h[i] != ',') {
    key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(h[i++]))));
  }
  return key;
}

// A parameter's value at `i`: a quoted string with its escapes undone, or a token.
std::string read_value(std::string_view h, std::size_t& i) {
  std::string value;
  if (i >= h.size() || h[i] != '"') {
    while (i < h.size() && h[i] != ',' && h[i] != ' ') value.push_back(h[i++]);
    return value;
  }
  ++i;
  while (i < h.size() && h[i] != '"') {
    // The character after a backslash is taken as it is, so an escaped quote does not end the
    // value.
    if (h[i] == '\\' && i + 1 < h.size()) ++i;
    value.push_back(h[i++]);
  }
  // For an unterminated string this leaves `i` one past the end, which is why callers test with
  // `<` and not `!=`.
  ++i;
  return value;
}

}  // namespace

std::map<std::string, std::string> parse_digest_header(std::string_view h) {
  std::map<std::string, std::string> out;
  // The length test comes first because a string_view need not end in a zero byte.
  if (h.size() < 7 || strncasecmp(h.data(), "Digest ", 7) != 0) return out;
  std::size_t i = 7;
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == '\t' || h[i] == ',')) ++i;
    const std::string key = read_key(h, i);
    skip_blanks(h, i);
    // A malformed parameter ends the parse but keeps those read before it.
    if (key.empty() || i >= h.size() || h[i] != '=') break;
    ++i;
    skip_blanks(h, i);
    out[key] = read_value(h, i);
  }
  return out;
}

// opaque_ hashes the member secret_, not the parameter, which has been moved from. Members are
// initialised in declaration order, so secret_ must stay declared before opaque_.
DigestAuth::DigestAuth(std::string realm, std::string user, std::string password, bool sha256,
                       std::string secret)
    : realm_(std::move(realm)),
      user_(std::move(user)),
      password_(std::move(password)),
      sha256_(sha256),
      secret_(std::move(secret)),
      opaque_(digest_hex(false, secret_ + ":opaque")) {}

// Nonce = issue time (16 hex) + counter (16 hex) + keyed hash of both, so it is unique per
// challenge and can be checked without remembering it.
std::string DigestAuth::make_nonce(std::uint64_t issued, std::uint64_t counter) const {
  const std::string head = hex16(issued, 16) + hex16(counter, 16);
  // 16 + 16 + 32 characters make the 64 that check() demands.
  return head + digest_hex(true, secret_ + ":" + head).substr(0, 32);
}

std::string DigestAuth::challenge(bool stale) {
  std::uint64_t counter = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    counter = ++counter_;
  }
  std::string value =
      "Digest realm=\"" + realm_ + "\", qop=\"auth\", algorithm=" + (sha256_ ? "SHA-256" : "MD5") +
      ", nonce=\"" + make_nonce(now_seconds(), counter) + "\", opaque=\"" + opaque_ + "\"";
  if (stale) value += ", stale=true";
  return value;
}

DigestAuth::Result DigestAuth::check(std::string_view header, std::string_view method,
                                     std::string_view uri) {
  const auto p = parse_digest_header(header);
  const auto get = [&](const char* key) -> std::string {
    const auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
  };
  const std::string nonce = get("nonce");
  const std::string algorithm = get("algorithm");
  const std::string qop = get("qop");
  const std::string nc = get("nc");
  // The size test also keeps the substr() calls below in range. A missing algorithm is taken as
  // the configured one; qop without nc is refused because the replay test needs the count.
  if (nonce.size() != 64 || get("uri") != uri || get("realm") != realm_ ||
      (!algorithm.empty() && strcasecmp(algorithm.c_str(), sha256_ ? "SHA-256" : "MD5") != 0) ||
      (!qop.empty() && qop != "auth") || (!qop.empty() && nc.empty())) {
    return Result::kDenied;
  }
  char* end = nullptr;
  const std::uint64_t issued = std::strtoull(nonce.substr(0, 16).c_str(), &end, 16);
  const std::uint64_t counter = std::strtoull(nonce.substr(16, 16).c_str(), &end, 16);
  // Rebuilding also catches fields that did not parse as lower-case hex, since hex16() would not
  // write them back the same way.
  if (!equal_secret(nonce, make_nonce(issued, counter))) return Result::kDenied;

  const std::string expected = digest_response(sha256_, user_, realm_, password_, method, uri,
                                               nonce, nc, get("cnonce"), qop);
  const bool user_ok = equal_secret(get("username"), user_);
  const bool response_ok = equal_secret(get("response"), expected);
  if (!user_ok || !response_ok) return Result::kDenied;
  // Right credentials on an old nonce: ask again with stale=true, the client retries at once.
  if (now_seconds() - issued > kNonceLifetimeSeconds) return Result::kStale;

  // nc is hexadecimal: "0000000a" is 10. Without qop the count is 0, so a remembered nonce fails
  // on its second use (0 <= 0).
  const std::uint64_t count = qop.empty() ? 0 : std::strtoull(nc.c_str(), nullptr, 16);
  const std::lock_guard<std::mutex> lock(mutex_);
  auto [it, fresh] = seen_.emplace(nonce, count);
  if (!fresh) {
    // Counts may skip but not go back: after 1, a 3 passes and a late 2 is refused.
    if (count <= it->second) return Result::kDenied;  // replayed
    it->second = count;
    return Result::kOk;
  }
  seen_order_.push_back(nonce);
  if (seen_order_.size() > kRememberedNonces) {
    // Erase before pop_front(): the key is a reference to the front element.
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return Result::kOk;
}

}  // namespace wenvo::sim
