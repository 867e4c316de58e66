// SPDX-License-Identifier: MIT
// Numbers as wenvo-consume reads them from its command line and its config files: the tools'
// shared rules.
#pragma once

#include "values.h"

namespace wenvo::consume {

using options::parse_count;
using options::parse_seconds;

}  // namespace wenvo::consume
