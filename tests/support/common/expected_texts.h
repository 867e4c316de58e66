// SPDX-License-Identifier: MIT
// The fixed texts and codes that the library hands the application, writes to its log and
// throws, as the tests expect them. Written out here rather than taken from the library's
// sources, so that a wrong constant in the library fails a test instead of passing it.

#ifndef WENVO_TESTS_COMMON_EXPECTED_TEXTS_H_
#define WENVO_TESTS_COMMON_EXPECTED_TEXTS_H_

#include <string>

namespace wenvo::test::expected {

// ---- Reports to the error callback: code and text ------------------------------------------

inline constexpr int kProtocolCode = 71;    // EPROTO: a flood or an invalid frame
inline constexpr int kNoMemoryCode = -12;   // -ENOMEM: received data could not be buffered
inline constexpr int kCallbackCode = -125;  // -ECANCELED: the data callback threw
inline constexpr int kSetupCode = -5;       // -EIO: a reconnection could not be set up

inline constexpr char kInvalidFrameText[] = "Invalid protobuf blob received from producer";
inline constexpr char kFloodText[] = "Frame flood detected, closing connection.";
inline constexpr char kOutOfMemoryText[] = "Out of memory while buffering received data";
inline constexpr char kDataCallbackThrew[] = "The data callback threw: ";  // + what()
inline constexpr char kDataCallbackThrewUnknown[] = "The data callback threw an unknown exception";

// ---- Thrown texts --------------------------------------------------------------------------

inline constexpr char kEasyInitText[] = "cURL easy handle initialization failed.";

// ---- The device URL ------------------------------------------------------------------------

inline constexpr char kStreamPath[] = "/kovi-cgi/radar/protobuf.cgi";
inline constexpr char kSerialQuery[] = "serno=";  // + the serial

// ---- Log lines: priority prefix, then the text ----------------------------------------------

inline constexpr char kErrorPrefix[] = "<3>";
inline constexpr char kWarningPrefix[] = "<4>";
inline constexpr char kInfoPrefix[] = "<6>";

// Signature texts: every error line starts with the writing function's, a colon and a blank.
inline constexpr char kConstructorSignature[] = "wenvo::ConsumerImpl::ConsumerImpl(sd_event*)";
inline constexpr char kConnectSignature[] = "void wenvo::ConsumerImpl::connect()";
inline constexpr char kScheduleReconnectSignature[] =
    "void wenvo::ConsumerImpl::schedule_reconnect()";
inline constexpr char kTimerCallbackSignature[] =
    "static int wenvo::ConsumerImpl::timer_callback(CURLM*, long int, void*)";
inline constexpr char kSocketActivitySignature[] =
    "static int wenvo::ConsumerImpl::on_socket_activity(sd_event_source*, int, uint32_t, void*)";
inline constexpr char kTimerExpiredSignature[] =
    "static int wenvo::ConsumerImpl::on_timer_expired(sd_event_source*, uint64_t, void*)";
inline constexpr char kReportErrorSignature[] = "void wenvo::ConsumerImpl::report_error(int)";

// An error line of the function with `signature`, without its line feed.
inline std::string error_line(const char* signature, const std::string& text) {
  return kErrorPrefix + std::string(signature) + ": " + text;
}
inline std::string warning_line(const std::string& text) { return kWarningPrefix + text; }

inline constexpr char kMultiInitFailedLine[] =
    "<3>wenvo::ConsumerImpl::ConsumerImpl(sd_event*): Failed to initialize CURLM handle "
    "(curl_multi_init returned NULL).";
inline constexpr char kEasyInitFailedLine[] =
    "<3>void wenvo::ConsumerImpl::connect(): Failed to initialize cURL easy handle.";
inline constexpr char kNoFramesLine[] = "<4>No frames received in 5 seconds, reconnecting.";

// Starts of lines about a failed libcurl call, followed by libcurl's text for the code.
inline constexpr char kSocketActionFailed[] = "curl_multi_socket_action failed: ";
inline constexpr char kRemoveHandleFailed[] = "curl_multi_remove_handle failed: ";
inline constexpr char kOsErrnoUnreadable[] = "Failed to get CURLINFO_OS_ERRNO: ";

inline std::string receiving_again_line(int attempts) {
  return "<6>Receiving data again after " + std::to_string(attempts) + " reconnection attempts.";
}
inline std::string reconnection_not_set_up_line(int attempt, const std::string& reason) {
  return "<4>Reconnection attempt " + std::to_string(attempt) + " could not be set up: " + reason;
}

// Problems with the application's error callback, logged by report_error().
inline std::string no_error_callback_line(int code, const std::string& text) {
  return error_line(kReportErrorSignature,
                    "no error callback to report failure " + std::to_string(code) + ": " + text);
}
inline constexpr char kErrorCallbackThrew[] = "the error callback threw: ";  // + what()
inline constexpr char kErrorCallbackThrewUnknown[] =
    "the error callback threw an unknown exception";

// ---- Failed preconditions of Consumer::connect() --------------------------------------------

// A failed assertion's message names the source file, the function and the expression.
inline constexpr char kAssertionFile[] = "src/consumer";
inline constexpr char kFacadeConnectSignature[] = "void wenvo::Consumer::connect()";

inline constexpr char kNoHostAssertion[] = "connect() called before set_host()!";
inline constexpr char kNoDataCallbackAssertion[] = "connect() called before set_data_callback()!";
inline constexpr char kNoErrorCallbackAssertion[] = "connect() called before set_error_callback()!";

}  // namespace wenvo::test::expected

#endif  // WENVO_TESTS_COMMON_EXPECTED_TEXTS_H_
