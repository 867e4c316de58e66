// SPDX-License-Identifier: MIT
// Compiled in the parent project: proves that nothing of the library's build flags reached it.
#ifndef NDEBUG
#error "the parent's Release build lost NDEBUG"
#endif

// Shadows on purpose: a warning, so an error under the parent's -Werror, if -Wshadow leaked.
int parent_guard(int value) {
  {
    const int value = 2;
    return value;
  }
}
