// SPDX-License-Identifier: MIT
// Pausing the stream for more than one reason at once: it reads on once no reason is left.
#pragma once

#include "wenvo/consumer.h"

namespace wenvo::consume {

class StreamHold {
 public:
  enum Reason : unsigned { kOutputBlocked = 1, kBrokerBehind = 2 };

  explicit StreamHold(wenvo::Consumer& consumer) : consumer_(consumer) {}

  // Adds or drops `reason`; pauses the consumer with the first reason, resumes it after the
  // last one.
  void hold(Reason reason, bool pause) {
    const unsigned before = reasons_;
    reasons_ = pause ? before | reason : before & ~static_cast<unsigned>(reason);
    if (before == 0 && reasons_ != 0) {
      consumer_.pause();
    } else if (before != 0 && reasons_ == 0) {
      consumer_.resume();
    }
  }

  // Why a pause in force is: the output's reason first.
  const char* reason() const {
    return (reasons_ & kOutputBlocked) != 0 ? "output blocked" : "broker behind";
  }

 private:
  wenvo::Consumer& consumer_;
  unsigned reasons_ = 0;  // Reason bits in force
};

}  // namespace wenvo::consume
