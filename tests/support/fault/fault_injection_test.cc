// SPDX-License-Identifier: MIT
// The fault-injection layer itself: forwarding, plans, selectors and records.

#include "fault_injection.h"

#include <curl/curl.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <systemd/sd-event.h>

#include <memory>
#include <stdexcept>

namespace {

namespace fault = wenvo::fault;

struct EventDeleter {
  void operator()(sd_event* e) const { sd_event_unref(e); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Never runs, since no test here runs the loop; it only gives sd_event_add_time a callback to
// take.
int ignore_time(sd_event_source*, uint64_t, void*) { return 0; }

class FaultInjectionTest : public ::testing::Test {
 protected:
  FaultInjectionTest() {
    sd_event* e = nullptr;
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor. On failure `e` stays null and loop_ holds nothing to release.
    EXPECT_GE(sd_event_new(&e), 0);
    loop_.reset(e);
  }

  // Adds a disabled time source and returns sd_event_add_time's result.
  int add_time() {
    sd_event_source* source = nullptr;
    const int r =
        sd_event_add_time(loop_.get(), &source, CLOCK_MONOTONIC, 0, 0, ignore_time, nullptr);
    // Only a successful add hands back a source. Dropping its one reference here means each
    // success adds one sd_event_source_unref call to the counters.
    if (r >= 0) sd_event_source_unref(source);
    return r;
  }

  // Declared before loop_, so it is built first and destroyed last: the loop is released while
  // this is still alive.
  const fault::Reset reset_;
  std::unique_ptr<sd_event, EventDeleter> loop_;
};

TEST_F(FaultInjectionTest, PassesThroughAndCountsWithoutAPlan) {
  EXPECT_GE(add_time(), 0);
  EXPECT_GE(add_time(), 0);
  EXPECT_EQ(fault::calls("sd_event_add_time"), 2);
  // The selector for sd_event_add_time is its clock, so the same two calls count under
  // CLOCK_MONOTONIC and not under CLOCK_REALTIME.
  EXPECT_EQ(fault::calls("sd_event_add_time", CLOCK_MONOTONIC), 2);
  EXPECT_EQ(fault::calls("sd_event_add_time", CLOCK_REALTIME), 0);
  EXPECT_EQ(fault::failures("sd_event_add_time"), 0);
  EXPECT_EQ(fault::calls("sd_event_source_unref"), 2);
}

TEST_F(FaultInjectionTest, SkipsThenFailsCountCallsThenPassesAgain) {
  // Call 1 uses up the skip, calls 2 and 3 fail, and call 4 goes through because the plan is
  // spent.
  fault::fail_next("sd_event_add_time", -ENOMEM, /*skip=*/1, /*count=*/2);
  EXPECT_GE(add_time(), 0);
  EXPECT_EQ(add_time(), -ENOMEM);
  EXPECT_EQ(add_time(), -ENOMEM);
  EXPECT_GE(add_time(), 0);
  EXPECT_EQ(fault::failures("sd_event_add_time"), 2);
}

TEST_F(FaultInjectionTest, FailAlwaysAndFailNth) {
  fault::fail_nth("sd_event_add_time", -EINVAL, 2);
  EXPECT_GE(add_time(), 0);
  EXPECT_EQ(add_time(), -EINVAL);
  EXPECT_GE(add_time(), 0);

  // The three calls made before this plan do not count against it: it fails from its first call on
  // and is not used up.
  fault::fail_always("sd_event_add_time", -EBUSY);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(add_time(), -EBUSY);
}

TEST_F(FaultInjectionTest, OldestPlanDecidesTheResult) {
  fault::fail_next("sd_event_add_time", -ENOMEM);
  // Both plans see the first call, but the older one sets its result. That call still uses one of
  // this plan's two, so only the second call gives -EINVAL and the third passes.
  fault::fail_next("sd_event_add_time", -EINVAL, 0, 2);
  EXPECT_EQ(add_time(), -ENOMEM);
  EXPECT_EQ(add_time(), -EINVAL);  // the second plan counts its own calls
  EXPECT_GE(add_time(), 0);
}

TEST_F(FaultInjectionTest, SelectorNarrowsThePlanAndItsSkip) {
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  ASSERT_TRUE(easy);
  // Only CURLOPT_CAPATH calls move this plan: "/a" uses the skip, the username call passes without
  // touching it, "/b" fails and "/c" finds the plan spent.
  fault::fail_next("curl_easy_setopt", CURLE_UNKNOWN_OPTION, /*skip=*/1, 1, CURLOPT_CAPATH);
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_CAPATH, "/a"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_USERNAME, "u"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_CAPATH, "/b"), CURLE_UNKNOWN_OPTION);
  EXPECT_EQ(curl_easy_setopt(easy.get(), CURLOPT_CAPATH, "/c"), CURLE_OK);
  // The failed call is counted as well: three for CURLOPT_CAPATH, and four with the username.
  EXPECT_EQ(fault::calls("curl_easy_setopt", CURLOPT_CAPATH), 3);
  EXPECT_EQ(fault::calls("curl_easy_setopt"), 4);
}

TEST_F(FaultInjectionTest, VariadicValuesReachLibcurlAndAreRecorded) {
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  ASSERT_TRUE(easy);
  int marker = 0;
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_PRIVATE, &marker), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT_MS, 1234L), CURLE_OK);
  // libcurl reads the variadic argument by the option's type, so pointer, long and curl_off_t are
  // each tried. 1 << 40 needs more than 32 bits, so a cut value would show.
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);

  void* back = nullptr;
  // Reading the pointer back from libcurl shows that the value was forwarded and not merely
  // recorded.
  ASSERT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, &marker);

  EXPECT_EQ(fault::last_value("curl_easy_setopt", CURLOPT_PRIVATE),
            reinterpret_cast<std::uintptr_t>(&marker));
  EXPECT_EQ(fault::last_value("curl_easy_setopt", CURLOPT_CONNECTTIMEOUT_MS), 1234u);
  EXPECT_EQ(fault::last_value("curl_easy_setopt", CURLOPT_MAXFILESIZE_LARGE),
            std::uintptr_t{1} << 40);
  // Without a selector the newest call of any option counts, here CURLOPT_MAXFILESIZE_LARGE. An
  // option never set gives nullopt, which differs from a recorded 0.
  EXPECT_EQ(fault::last_value("curl_easy_setopt"), std::uintptr_t{1} << 40);
  EXPECT_EQ(fault::last_value("curl_easy_setopt", CURLOPT_CAPATH), std::nullopt);
}

TEST_F(FaultInjectionTest, FailedGetinfoLeavesTheOutputAlone) {
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  ASSERT_TRUE(easy);
  fault::fail_next("curl_easy_getinfo", CURLE_BAD_FUNCTION_ARGUMENT, 0, 1, CURLINFO_RESPONSE_CODE);
  // A value libcurl would not write by itself, so finding it intact proves the failed call did not
  // touch the output. The next call is real and writes 0, as no transfer has taken place.
  long status = -7;
  EXPECT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status),
            CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(status, -7);
  EXPECT_EQ(curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(status, 0);
}

TEST_F(FaultInjectionTest, PointerResultsFailAsNull) {
  // For functions that return a pointer, the result 0 means null. Each plan waits for its own
  // function, and the second curl_easy_init below is real again.
  fault::fail_next("curl_easy_init", 0);
  fault::fail_next("curl_multi_init", 0);
  fault::fail_next("curl_url", 0);
  EXPECT_EQ(curl_easy_init(), nullptr);
  EXPECT_EQ(curl_multi_init(), nullptr);
  EXPECT_EQ(curl_url(), nullptr);
  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  EXPECT_TRUE(easy);
}

TEST_F(FaultInjectionTest, LibrariesCallingThemselvesAreNotSeen) {
  // curl_multi_init creates a handle of its own with curl_easy_init; a plan aimed at the
  // caller's next curl_easy_init must not be used up by it.
  fault::fail_next("curl_easy_init", 0);
  CURLM* const multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  curl_multi_cleanup(multi);
  EXPECT_EQ(fault::calls("curl_easy_init"), 0);
  EXPECT_EQ(fault::calls("curl_easy_cleanup"), 0);
  // The plan is still unused after the multi handle came and went, so it hits the test's own call.
  EXPECT_EQ(curl_easy_init(), nullptr);
}

TEST_F(FaultInjectionTest, RefusesUnknownAndNeverFailingFunctions) {
  // An unknown name throws when a plan is made and also when calls are merely queried.
  // curl_easy_cleanup is known, but returns nothing that a plan could set.
  EXPECT_THROW(fault::fail_next("sd_event_add_tim", -1), std::invalid_argument);
  EXPECT_THROW(fault::calls("curl_easy_perform"), std::invalid_argument);
  EXPECT_THROW(fault::fail_next("curl_easy_cleanup", 0), std::invalid_argument);
}

TEST_F(FaultInjectionTest, ResetDropsPlansAndCounters) {
  fault::fail_always("sd_event_add_time", -ENOMEM);
  EXPECT_EQ(add_time(), -ENOMEM);
  fault::reset();
  EXPECT_EQ(fault::calls("sd_event_add_time"), 0);
  EXPECT_EQ(fault::last_value("sd_event_add_time"), std::nullopt);
  // The plan had no end of its own, so a passing call shows that reset() dropped it.
  EXPECT_GE(add_time(), 0);
}

}  // namespace
