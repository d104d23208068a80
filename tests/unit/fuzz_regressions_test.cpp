// Inputs with which the fuzz targets (fuzz/) found faults, kept as plain cases.
#include <gtest/gtest.h>

#include <cstdlib>

#include "main/assets/static_server.h"

namespace {

// An If-Modified-Since date outside the years a clock time point can hold (1678
// to 2262 in nanoseconds) overflowed the conversion from seconds: undefined
// behaviour, an abort under UBSan. Any such header must be safe to read. Run in a
// child process so that a regression fails this case alone.
TEST(FuzzRegressions, HttpDateOutsideTheClockRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const char* date : {"Fri, 31 Dec 9999 23:59:59 GMT", "Fri, 31 Dec 9999 23:59:60 GMT",
                                 "Sat, 12 Apr 2262 00:00:00 GMT", "Mon, 01 Jan 1600 00:00:00 GMT",
                                 "Sat, 01 Jan 0000 00:00:00 GMT"}) {
          qmain::Time t;
          if (qmain::ParseHttpDate(date, t)) (void)qmain::HttpDate(t);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
