// SPDX-License-Identifier: MIT
// The one home of a consumer's failure: how a failure is sorted into its kind, the failure
// kept as the last one, and the text the next report carries. Includes only libcurl's and
// the public header; knows nothing of the loop or of frames.

#ifndef WENVO_SRC_FAILURE_RECORD_H_
#define WENVO_SRC_FAILURE_RECORD_H_

#include <curl/curl.h>

#include "wenvo/consumer.h"

namespace wenvo {

// Sorts a finished transfer: libcurl's result and the HTTP status (0: no response).
FailureKind classify_completion(CURLcode result, long status);

// The kind of a failure that ends a stream while it is read, by the code it is reported
// with: kErrorProtocol, kErrorNoMemory, else the data callback's.
FailureKind stream_failure_kind(int code);

// The last failure (kept in the stats the consumer hands out) and the report text: the text
// the error callback gets, which may differ from the failure's own ("" for an HTTP status,
// where the failure says "HTTP status 500"). The text is the record's own copy, so that it
// stays as it is while the error callback runs, whatever transfer the callback starts.
class FailureRecord {
 public:
  explicit FailureRecord(Failure& last) : last_(last) {}
  FailureRecord(const FailureRecord&) = delete;
  FailureRecord& operator=(const FailureRecord&) = delete;

  const Failure& last() const { return last_; }
  const char* report_text() const { return text_; }

  // The one writer of the report text.
  void set_report_text(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Keeps a failed attempt as the last failure; `text` null: the report text.
  void record(FailureKind kind, int code, const char* text = nullptr);

  // A finished transfer, reported with `code`: libcurl's text (`curl_text`) for one that
  // failed, or, when its socket could not be opened (`socket_errno`), that errno's; kind and
  // failure text from the result and the HTTP status.
  void record_completion(CURLcode result, long status, int code, const char* curl_text,
                         int socket_errno);

 private:
  Failure& last_;
  char text_[CURL_ERROR_SIZE] = {};
};

}  // namespace wenvo

#endif  // WENVO_SRC_FAILURE_RECORD_H_
