/*
 * Checks that a double becomes an int by dropping its fraction, with out-of-range values clamped
 * and NaN giving 0.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "driver/driver.h"

TEST(Driver, ScalarArgumentsTruncateTowardZero) {
  struct Case { double in; int want; };
  const Case cases[] = {{6.9, 6}, {-0.5, 0}, {-6.9, -6}, {3.0, 3}, {1e12, 2147483647}, {-1e12, -2147483647 - 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(torva::truncate_argument(c.in), c.want);
  }
  EXPECT_EQ(torva::truncate_argument(std::nan("")), 0);
}
