// SPDX-License-Identifier: MIT
// The engine's completion and reconnection: a finished transfer is recorded and either
// retried after the backoff or reported; the reconnect and no-frames timers' handlers.
#include <errno.h>

#include <cassert>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "consumer_impl.h"
#include "loop_time.h"

namespace wenvo {

// ---- Completion and reconnection ---------------------------------------------------------

void ConsumerImpl::transfer_done(Transfer& transfer, CURLcode result) {
  assert(!bridge_->inside_libcurl());
  // Only the current transfer has this engine as its owner; a retired one has none.
  assert(&transfer == transfer_.get());
  if (&transfer != transfer_.get()) return;
  const DispatchScope scope(release_);
  finish_transfer(result);
}

std::optional<std::int64_t> ConsumerImpl::completion_code(int socket_errno) {
  CURL* const easy = current_easy();
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
  if (status != 0) return status;
  long os_errno = 0;
  const CURLcode result = curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (result == CURLE_OK && os_errno == 0) os_errno = socket_errno;
  if (result == CURLE_OK) return -static_cast<std::int64_t>(os_errno);
  if (!log_warning("Failed to get CURLINFO_OS_ERRNO: %s", curl_easy_strerror(result))) {
    return std::nullopt;
  }
  return -EIO;
}

void ConsumerImpl::finish_transfer(CURLcode result) {
  // An error body cut short by the engine ends like the response it belonged to.
  if (std::exchange(error_body_cut_, false) && result == CURLE_WRITE_ERROR) result = CURLE_OK;
  const int socket_errno = result == CURLE_OK ? 0 : transfer_->socket_errno();
  const std::optional<std::int64_t> code = completion_code(socket_errno);
  if (!code) return;
  stats_.last_completion_code = *code;
  const long status = *code > 0 ? static_cast<long>(*code) : 0;
  failure_.record_completion(result, status, static_cast<int>(*code), transfer_->error_text(),
                             socket_errno);
  // A transfer that delivered a frame did not fail as an attempt: its end is no warning.
  const bool streamed = stats_.state == ConnectionState::kStreaming;

  reset_connection();
  if (!active_limits_.is_final_status(*code) && retry_allowed(stats_.last_failure.kind)) {
    schedule_reconnect();
    if (!streamed) warn_reconnecting();
    return;
  }
  report_error(static_cast<int>(*code));
}

// After the reconnect timer is armed: a log callback that disconnects, connects or destroys
// meanwhile finds the engine in its waiting state.
void ConsumerImpl::warn_reconnecting() {
  if (stats_.state != ConnectionState::kWaitingToReconnect) return;
  const double seconds =
      std::chrono::duration<double>(
          std::chrono::duration_cast<std::chrono::milliseconds>(armed_reconnect_wait_))
          .count();
  const int next = budget_.next_attempt();
  if (active_limits_.max_attempts == 0) {
    log_warning("Transfer failed: %s; reconnecting in %g s (attempt %d).", stats_.last_failure.text,
                seconds, next);
  } else {
    log_warning("Transfer failed: %s; reconnecting in %g s (attempt %d of %d).",
                stats_.last_failure.text, seconds, next, active_limits_.max_attempts);
  }
}

void ConsumerImpl::schedule_reconnect() {
  assert(!transfer_ && "a reconnection is scheduled after the teardown");
  armed_reconnect_wait_ = budget_.next_wait(active_limits_);
  if (const auto failure = arm_after(event_, reconnect_timer_source_, armed_reconnect_wait_)) {
    // A timer that cannot be armed leaves the engine idle, unless the log callback took over.
    if (log_error("%s: %s: %s", log_tag::kScheduleReconnect, failure->call,
                  strerror(failure->error))) {
      set_state(ConnectionState::kIdle, &stats_.last_failure);
    }
    return;
  }
  set_state(ConnectionState::kWaitingToReconnect, &stats_.last_failure);
}

// ---- Attempt budget ----------------------------------------------------------------------
// The count itself and the backoff live in budget_; the engine adds the stats and the line.

bool ConsumerImpl::attempts_remain() const { return budget_.remain(active_limits_); }

bool ConsumerImpl::retry_allowed(FailureKind kind) const {
  return !active_limits_.is_final_kind(kind) && attempts_remain();
}

void ConsumerImpl::count_attempt() {
  budget_.count();
  ++stats_.reconnect_attempts;
}

bool ConsumerImpl::stream_data_resumed() {
  const int attempts = budget_.attempts();
  budget_.restart();
  return log_info("Receiving data again after %d reconnection attempts.", attempts);
}

// libcurl ran out of memory in its own bookkeeping (its socket or timer records, say): the
// transfer may be left with nothing that drives it, and the loop bridge replaces the multi
// handle. The transfer ends like one that got no response, -ENOMEM as its error number; the
// next one goes to the fresh handle.
void ConsumerImpl::lose_transfer() {
  if (!transfer_ || release_.destroy_requested() || !bridge_->replaced_handle_holds(*transfer_)) {
    return;
  }
  const DispatchScope scope(release_);
  stats_.last_completion_code = kErrorNoMemory;
  lost_transfer_ = true;
  reset_connection();
}

void ConsumerImpl::follow_policy_after_loss(const char* kept_reason) {
  if (!std::exchange(lost_transfer_, false)) return;
  const DispatchScope scope(release_);
  if (release_.destroy_requested()) return;
  if (kept_reason != nullptr && !log_warning("Keeping the multi handle: %s", kept_reason)) return;
  if (retry_allowed(FailureKind::kNoMemory)) {
    failure_.record(FailureKind::kNoMemory, kErrorNoMemory,
                    curl_multi_strerror(CURLM_OUT_OF_MEMORY));
    schedule_reconnect();
    return;
  }
  failure_.set_report_text("%s", curl_multi_strerror(CURLM_OUT_OF_MEMORY));
  report_error(FailureKind::kNoMemory, kErrorNoMemory);
}

// An attempt that cannot even be set up counts as failed: the next one follows after the
// usual delay, and once the attempts are used up the failure is reported.
void ConsumerImpl::connect_or_retry() {
  if (try_connect()) return;
  if (retry_allowed(FailureKind::kSetup)) {
    failure_.record(FailureKind::kSetup, kErrorSetup);
    if (!log_warning("Reconnection attempt %d could not be set up: %s", budget_.attempts(),
                     failure_.report_text())) {
      return;
    }
    schedule_reconnect();
    return;
  }
  report_error(FailureKind::kSetup, kErrorSetup);
}

int ConsumerImpl::on_reconnect_timer(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  assert(!self->bridge_->inside_libcurl());
  const DispatchScope scope(self->release_);
  self->reset_connection();
  self->count_attempt();
  self->connect_or_retry();
  return 1;
}

int ConsumerImpl::on_frame_timeout(sd_event_source*, uint64_t, void* userdata) {
  auto* const self = static_cast<ConsumerImpl*>(userdata);
  assert(!self->bridge_->inside_libcurl());
  // Paused, the timeouts are suspended; resume() arms them again.
  if (self->paused_) return 1;
  const DispatchScope scope(self->release_);
  if (self->transfer_) {
    // Frames that came in time but wait in the socket, or behind a yield, count first.
    const StreamMark stream = self->release_.mark_stream();
    self->bridge_->catch_up(*self->transfer_);
    if (!self->release_.stream_current(stream) || self->release_.destroy_requested()) return 1;
    // An error response whose body goes on without an end: finished as that response.
    if (self->error_body_bytes_ != 0) {
      self->finish_transfer(CURLE_OK);
      return 1;
    }
  }
  // The first-frame timeout and the no-frames timeout share the source and the notice.
  const TransferLimits& limits = self->active_limits_;
  const bool first_frame = self->frame_timer_.awaiting_first_frame();
  if (!first_frame && self->frame_timer_.postponed(self->last_frame_usec_, limits.frame_timeout)) {
    return 1;
  }
  const double waited =
      std::chrono::duration<double>(first_frame ? limits.first_frame_timeout : limits.frame_timeout)
          .count();
  // A device that never sends a first frame makes no transfer finish, so the first-frame
  // timeout judges the attempts itself, as a finished transfer would.
  if ((first_frame && !self->attempts_remain()) || limits.is_final_kind(FailureKind::kNoFrames)) {
    self->reset_connection();
    self->failure_.set_report_text("No frames received in %g seconds.", waited);
    self->report_error(FailureKind::kNoFrames, kErrorNoFrames);
    return 1;
  }
  if (!self->log_warning("No frames received in %g seconds, reconnecting.", waited)) return 1;
  self->reset_connection();
  char text[kFailureTextSize];
  snprintf(text, sizeof text, "No frames received in %g seconds", waited);
  self->failure_.record(FailureKind::kNoFrames, kErrorNoFrames, text);
  self->count_attempt();
  // The replacement is a change of its own, also from kConnecting to kConnecting.
  self->set_state(ConnectionState::kConnecting, &self->stats_.last_failure, true);
  self->connect_or_retry();
  return 1;
}

void ConsumerImpl::report_error(FailureKind kind, int code) {
  if (release_.destroy_requested()) return;
  failure_.record(kind, code);
  report_error(code);
}

void ConsumerImpl::report_error(int code) {
  if (release_.destroy_requested()) return;
  ++stats_.error_reports;
  set_state(ConnectionState::kFailed, &stats_.last_failure);
  if (!error_callback_) {
    log_error("%s: no error callback to report failure %d: %s", log_tag::kReportError, code,
              failure_.report_text());
    return;
  }
  // libcurl writes into each transfer's own buffer, never into the record's: a transfer the
  // callback starts leaves the text it reads as it is.
  try {
    error_callback_.call(code, failure_.report_text());
  } catch (const std::exception& e) {
    log_error("%s: the error callback threw: %s", log_tag::kReportError, e.what());
  } catch (...) {
    log_error("%s: the error callback threw an unknown exception", log_tag::kReportError);
  }
}

}  // namespace wenvo
