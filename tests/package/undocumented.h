// SPDX-License-Identifier: MIT
// A header beside the public one with names the manual lacks, for the test of check-manual:
// only the public ones (and the macro) must be reported.
#ifndef WENVO_TEST_UNDOCUMENTED_H_
#define WENVO_TEST_UNDOCUMENTED_H_

#include <wenvo/consumer.h>

#define WENVO_UNDOCUMENTED_MACRO 1

namespace wenvo {
inline constexpr int kUndocumentedCode = 1;
enum class UndocumentedState { kUndocumentedValue };
struct UndocumentedStats {
  int undocumented_member = 0;

 private:
  int hidden_member_ = 0;
};
class UndocumentedClass {
  int private_by_default_ = 0;

 public:
  void undocumented_call();
};
}  // namespace wenvo

#endif  // WENVO_TEST_UNDOCUMENTED_H_
