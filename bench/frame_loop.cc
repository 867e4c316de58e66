// SPDX-License-Identifier: MIT
// The frame loop alone: a stream of length-prefixed frames handed to the library's frame
// stream (FrameStream::feed, through a sink that only takes each payload) in 16 KiB chunks
// (libcurl's default delivery size), beside two floors over the
// same bytes: parse-only, ParseFromArray over every frame body where it lies, and
// assemble-only, the copies that any receiver fed in such chunks must make (the pieces of
// every frame that straddles a chunk boundary, copied to one buffer).
//
// Besides Google Benchmark's output it prints a markdown table (to stdout, or to the file
// given by --table=FILE) with the medians of the repetitions and their ratios.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "frame_stream.h"
#include "payload.h"
#include "reference_codec.h"
#include "wenvo.pb.h"

namespace {

constexpr std::size_t kChunkSize = 16 * 1024;
constexpr std::size_t kStreamTarget = 16 * 1024 * 1024;
constexpr std::size_t kMinFrames = 8;
constexpr std::uint64_t kSeed = 7;

struct FrameBody {
  std::size_t offset;
  std::uint32_t length;
};

// Encoded frames of one payload size, back to back, as the device sends them.
struct Stream {
  std::string bytes;
  std::vector<FrameBody> bodies;
  std::size_t payload_size = 0;
  std::size_t largest_frame = 0;  // header included
};

const Stream& stream_for(std::size_t payload_size) {
  static std::map<std::size_t, Stream> streams;
  Stream& stream = streams[payload_size];
  if (!stream.bytes.empty()) return stream;
  stream.payload_size = payload_size;
  const std::size_t frames = std::max(kMinFrames, kStreamTarget / (payload_size + 8));
  for (std::size_t seq = 0; seq < frames; ++seq) {
    const std::size_t at = stream.bytes.size();
    wenvo::test::append_frame(stream.bytes, wenvo::sim::make_payload(kSeed, seq, payload_size));
    const std::size_t frame_size = stream.bytes.size() - at;
    stream.bodies.push_back({at + wenvo::kFrameHeaderSize,
                             static_cast<std::uint32_t>(frame_size - wenvo::kFrameHeaderSize)});
    stream.largest_frame = std::max(stream.largest_frame, frame_size);
  }
  return stream;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame_loop: %s\n", what);
  std::abort();
}

// A clock for the guarded variant. The stream reads it once per delivery that completes a
// frame, and every reading is 1.1 s after the previous one, so after the first 10 s of
// stream time every frame is counted, yet no flood window holds more than one delivery's.
std::chrono::steady_clock::time_point paced_clock_now() {
  static std::chrono::steady_clock::time_point now{};
  now += std::chrono::milliseconds(1100);
  return now;
}
// Above the frames of one delivery (683 of 16 B in 16 KiB), so counting never trips.
constexpr std::size_t kCountingFloodLimit = 1024;

enum class Guard { kGrace, kCounting };

void report(benchmark::State& state, const Stream& stream, std::uint64_t allocations) {
  const auto iterations = static_cast<double>(state.iterations());
  const auto frames = static_cast<double>(stream.bodies.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.bytes.size()));
  state.counters["frames/s"] = benchmark::Counter(iterations * frames, benchmark::Counter::kIsRate);
  state.counters["allocs/frame"] = static_cast<double>(allocations) / (iterations * frames);
}

// Takes each payload as an application's data callback would, and nothing more.
class CountingSink final : public wenvo::FrameSink {
 public:
  Verdict delivered(const unsigned char* payload, std::size_t size,
                    std::chrono::steady_clock::time_point) override {
    benchmark::DoNotOptimize(payload);
    payload_bytes_ += size;
    ++frames_;
    return Verdict::kContinue;
  }
  void refused(wenvo::FrameRefusal why) override {
    std::fprintf(stderr, "frame_loop: the stream was refused (%d)\n", static_cast<int>(why));
    std::abort();
  }
  std::uint64_t frames() const { return frames_; }
  std::uint64_t payload_bytes() const { return payload_bytes_; }

 private:
  std::uint64_t frames_ = 0;
  std::uint64_t payload_bytes_ = 0;
};

void library_frame_loop(benchmark::State& state, Guard guard) {
  const Stream& stream = stream_for(static_cast<std::size_t>(state.range(0)));
  CountingSink sink;
  wenvo::FrameStream frames(sink);
  if (guard == Guard::kCounting) frames.set_clock(&paced_clock_now);
  frames.start(guard == Guard::kCounting ? kCountingFloodLimit : wenvo::kDefaultFloodLimit);

  const auto* const bytes = reinterpret_cast<const unsigned char*>(stream.bytes.data());
  const std::size_t size = stream.bytes.size();
  const auto feed_stream = [&] {
    // With the real clock every pass starts a fresh connection's stream state, so no
    // frame falls after the flood guard's grace period (any pass takes far less than 10 s)
    // and a full-speed stream does not trip it. The guard itself stays in the path.
    if (guard == Guard::kGrace) frames.first_data_time().reset();
    for (std::size_t offset = 0; offset < size; offset += kChunkSize) {
      const std::size_t chunk = std::min(kChunkSize, size - offset);
      // As the stream's owner does on every delivery.
      frames.note_data();
      if (frames.feed(bytes + offset, chunk) != chunk) {
        fail("the frame stream took fewer bytes than it was given");
      }
    }
  };
  // One untimed pass first: the receive buffer grows to the largest frame once per
  // connection, which is no part of the per-frame cost.
  feed_stream();
  const std::uint64_t allocations_before = wenvo::bench::allocation_count();
  for (auto _ : state) feed_stream();
  const std::uint64_t allocations = wenvo::bench::allocation_count() - allocations_before;
  benchmark::DoNotOptimize(sink.payload_bytes());

  const std::uint64_t expected =
      static_cast<std::uint64_t>(state.iterations() + 1) * stream.bodies.size();
  if (sink.frames() != expected) fail("frames went missing");
  if (!frames.buffer().empty()) fail("bytes were left in the receive buffer");
  report(state, stream, allocations);
  // The buffer's room and, for frames decoded as they arrive, their payload's.
  state.counters["buffer_capacity"] = static_cast<double>(frames.held_capacity());
  state.counters["largest_frame"] = static_cast<double>(stream.largest_frame);
}

void BM_Library(benchmark::State& state) { library_frame_loop(state, Guard::kGrace); }

void BM_LibraryCounting(benchmark::State& state) { library_frame_loop(state, Guard::kCounting); }

void BM_ParseBaseline(benchmark::State& state) {
  const Stream& stream = stream_for(static_cast<std::size_t>(state.range(0)));
  const char* const bytes = stream.bytes.data();
  std::uint64_t sink = 0;
  const std::uint64_t allocations_before = wenvo::bench::allocation_count();
  for (auto _ : state) {
    for (const FrameBody& body : stream.bodies) {
      wenvo::Frame frame;
      if (!frame.ParseFromArray(bytes + body.offset, static_cast<int>(body.length))) {
        fail("a frame of the stream does not parse");
      }
      const std::string& payload = frame.protobuf().payload();
      benchmark::DoNotOptimize(payload.data());
      sink += payload.size();
    }
  }
  const std::uint64_t allocations = wenvo::bench::allocation_count() - allocations_before;
  benchmark::DoNotOptimize(sink);
  report(state, stream, allocations);
}

// The copies any receiver fed in 16 KiB deliveries must make: a frame that lies across a
// delivery boundary has to be gathered in one place before it can be decoded, so exactly
// those frames are copied, delivery piece by delivery piece, to one buffer. Nothing is parsed.
void BM_AssembleBaseline(benchmark::State& state) {
  const Stream& stream = stream_for(static_cast<std::size_t>(state.range(0)));
  const char* const bytes = stream.bytes.data();
  std::vector<char> assembly(stream.largest_frame);
  std::uint64_t sink = 0;
  const std::uint64_t allocations_before = wenvo::bench::allocation_count();
  for (auto _ : state) {
    for (const FrameBody& body : stream.bodies) {
      const std::size_t start = body.offset - wenvo::kFrameHeaderSize;
      const std::size_t end = body.offset + body.length;
      if (start / kChunkSize == (end - 1) / kChunkSize) continue;
      for (std::size_t at = start; at < end;) {
        const std::size_t piece_end = std::min(end, (at / kChunkSize + 1) * kChunkSize);
        std::memcpy(assembly.data() + (at - start), bytes + at, piece_end - at);
        at = piece_end;
      }
      benchmark::DoNotOptimize(assembly.data());
      benchmark::ClobberMemory();
      sink += body.length;
    }
  }
  const std::uint64_t allocations = wenvo::bench::allocation_count() - allocations_before;
  benchmark::DoNotOptimize(sink);
  report(state, stream, allocations);
}

constexpr std::int64_t kPayloadSizes[] = {16, 100, 1024, 64 * 1024, 1024 * 1024};

void payload_sizes(benchmark::internal::Benchmark* bench) {
  for (const std::int64_t size : kPayloadSizes) bench->Arg(size);
}

BENCHMARK(BM_ParseBaseline)->Apply(payload_sizes);
BENCHMARK(BM_AssembleBaseline)->Apply(payload_sizes);
BENCHMARK(BM_Library)->Apply(payload_sizes);
BENCHMARK(BM_LibraryCounting)->Arg(16)->Arg(100)->Arg(1024);

// ---- Table -------------------------------------------------------------------------------

struct Result {
  double bytes_per_second = 0;
  double frames_per_second = 0;
  double allocs_per_frame = 0;
  double buffer_capacity = 0;
  double largest_frame = 0;
};

// Passes everything on to the console and keeps one result per benchmark: the median of
// its repetitions, or its only run.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) continue;
      Result& result = results_[{run.run_name.function_name, run.run_name.args}];
      const auto counter = [&run](const char* name) {
        const auto it = run.counters.find(name);
        return it == run.counters.end() ? 0.0 : it->second.value;
      };
      result.bytes_per_second = counter("bytes_per_second");
      result.frames_per_second = counter("frames/s");
      result.allocs_per_frame = counter("allocs/frame");
      result.buffer_capacity = counter("buffer_capacity");
      result.largest_frame = counter("largest_frame");
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const Result* find(const std::string& function, const std::string& args) const {
    const auto it = results_.find({function, args});
    return it == results_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, Result> results_;
};

std::string size_label(std::int64_t size) {
  if (size >= 1024 * 1024) return std::to_string(size / (1024 * 1024)) + " MiB";
  if (size >= 1024) return std::to_string(size / 1024) + " KiB";
  return std::to_string(size) + " B";
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void print_table(const CollectingReporter& reporter, FILE* out) {
  std::fprintf(out, "### Frame loop (16 KiB deliveries into the frame stream)\n\n");
  std::fprintf(out,
               "| payload | parse-only MB/s | assemble-only MB/s | library MB/s | library frames/s "
               "| library / parse-only | target ≥ 1.0 | library / assemble-only | target ≥ 0.9 "
               "(frames across deliveries) | allocs/frame parse-only | allocs/frame library | "
               "allocs/frame library, guard counting | target 0 |\n");
  std::fprintf(out, "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::int64_t size : kPayloadSizes) {
    const std::string args = std::to_string(size);
    const Result* const parse = reporter.find("BM_ParseBaseline", args);
    const Result* const assemble = reporter.find("BM_AssembleBaseline", args);
    const Result* const lib = reporter.find("BM_Library", args);
    if (!parse || !assemble || !lib) continue;
    const Result* const counting = reporter.find("BM_LibraryCounting", args);
    const double parse_ratio = lib->bytes_per_second / parse->bytes_per_second;
    // Only frames larger than a delivery are assembled whole; below that the floor copies
    // a few straddling frames and says little.
    const bool large = size >= 64 * 1024;
    const double assemble_ratio = lib->bytes_per_second / assemble->bytes_per_second;
    char assemble_text[32] = "-";
    if (large)
      std::snprintf(assemble_text, sizeof assemble_text, "%s", verdict(assemble_ratio >= 0.9));
    char counting_text[32] = "-";
    const bool no_allocations =
        lib->allocs_per_frame == 0 && (!counting || counting->allocs_per_frame == 0);
    if (counting) {
      std::snprintf(counting_text, sizeof counting_text, "%.3f", counting->allocs_per_frame);
    }
    std::fprintf(out,
                 "| %s | %.0f | %.0f | %.0f | %.0f | %.2f | %s | %.2f | %s | %.3f | %.3f | %s | %s "
                 "|\n",
                 size_label(size).c_str(), parse->bytes_per_second / 1e6,
                 assemble->bytes_per_second / 1e6, lib->bytes_per_second / 1e6,
                 lib->frames_per_second, parse_ratio, verdict(parse_ratio >= 1.0), assemble_ratio,
                 assemble_text, parse->allocs_per_frame, lib->allocs_per_frame, counting_text,
                 verdict(no_allocations));
  }

  std::fprintf(out, "\n### Receive buffer (same runs)\n\n");
  std::fprintf(out,
               "| payload | largest frame (B) | peak room held (B) | room / frame | "
               "bound: frame + one delivery (B) | within bound |\n");
  std::fprintf(out, "|---|---|---|---|---|---|\n");
  for (const std::int64_t size : kPayloadSizes) {
    const Result* const lib = reporter.find("BM_Library", std::to_string(size));
    if (!lib) continue;
    const double bound = lib->largest_frame + static_cast<double>(kChunkSize);
    std::fprintf(out, "| %s | %.0f | %.0f | %.2f | %.0f | %s |\n", size_label(size).c_str(),
                 lib->largest_frame, lib->buffer_capacity,
                 lib->buffer_capacity / lib->largest_frame, bound,
                 lib->buffer_capacity <= bound ? "yes" : "NO");
  }
  std::fprintf(out, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string table_path;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind("--table=", 0) == 0) {
      table_path = std::string(arg.substr(8));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  FILE* out = stdout;
  if (!table_path.empty()) {
    out = std::fopen(table_path.c_str(), "w");
    if (!out) {
      std::perror(table_path.c_str());
      return 1;
    }
  }
  print_table(reporter, out);
  if (out != stdout) std::fclose(out);
  return 0;
}
