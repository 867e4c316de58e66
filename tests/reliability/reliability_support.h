// SPDX-License-Identifier: MIT
// Helpers of the reliability tests, all from tests/support/common: a private sd-event loop
// driven until a condition holds, a recorder of what a Consumer hands the application, process
// accounting (descriptors, epoll registrations, heap and resident memory) and the texts the
// library reports.

#ifndef WENVO_TESTS_RELIABILITY_SUPPORT_H_
#define WENVO_TESTS_RELIABILITY_SUPPORT_H_

#include "expected_texts.h"
#include "loop.h"
#include "process.h"
#include "recorder.h"

#endif  // WENVO_TESTS_RELIABILITY_SUPPORT_H_
