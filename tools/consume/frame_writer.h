// SPDX-License-Identifier: MIT
// The frames on standard output in the chosen --output form, and the JSON objects beside
// them: everything that leaves through the flow-controlled output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json.h"
#include "options.h"
#include "output.h"

namespace wenvo::consume {

class FrameWriter {
 public:
  FrameWriter(OutputMode mode, FlowOutput& output) : mode_(mode), output_(output) {}

  // Frame number `index` of the run: a hex line, a length-prefixed payload (raw) or a
  // "frame" object (json); nothing with statistics alone.
  void frame(std::uint64_t index, const unsigned char* data, std::size_t size);
  // One JSON object as a line.
  void json(const JsonObject& object) { output_.write(object.line()); }

 private:
  void hex_line(std::uint64_t index, const unsigned char* data, std::size_t size);
  void raw(const unsigned char* data, std::size_t size);

  const OutputMode mode_;
  FlowOutput& output_;
};

}  // namespace wenvo::consume
