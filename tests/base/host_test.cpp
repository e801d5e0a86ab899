/*
 * Exercises the base layer: a stop thrown as an exception with its own message, the closing of log
 * and files while it unwinds, and grid indexing with the mask threshold. The grid sizes are
 * run-wide variables, so they are set before indexing and reset afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/base.h"

using namespace torva;

TEST(Host, StopsCarryStatusIdAndACopyOfTheMessage) {
  Text message;
  text_printf(message, "Cannot open the %s: %s", "design matrix file", "/x/y");
  try {
    stop_run(1, "TORVA:input", message.data());
    FAIL() << "stop_run returned";
  } catch (const RunStop &stop) {
    message.assign(message.size(), 'x');  // the stop does not borrow the caller's text
    EXPECT_EQ(stop.status, 1);
    EXPECT_STREQ(stop.id, "TORVA:input");
    EXPECT_STREQ(stop.message.data(), "Cannot open the design matrix file: /x/y");
  }
}

TEST(Host, UnwindingClosesTheRunLogAndFiles) {
  char dir[] = "/tmp/torva_base_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/log.txt", data = std::string(dir) + "/data.txt";
  try {
    // Declared inside the try block, so its destructor has run before the log is checked below.
    RunLogScope scope;
    ASSERT_TRUE(run_log_open(log.c_str()));
    run_log_line("line %d", 1);
    File f(data.c_str(), "w");
    std::fputs("kept", f.f());
    stop_run(1, "TORVA:fatal", "stopped");
  } catch (const RunStop &) {
  }
  EXPECT_FALSE(run_log_is_open());
  std::FILE *in = std::fopen(log.c_str(), "r");
  ASSERT_NE(in, nullptr);
  char buf[32] = {};
  // Reading one byte less than the zeroed buffer holds keeps the text terminated.
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, in), 7u);
  EXPECT_STREQ(buf, "line 1\n");
  std::fclose(in);
  in = std::fopen(data.c_str(), "r");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(std::fread(buf, 1, sizeof buf - 1, in), 4u);  // flushed by the owner's close
  std::fclose(in);
  std::remove(log.c_str());
  std::remove(data.c_str());
  rmdir(dir);
}

TEST(Host, GridIndexRunsTheFastestAxisFirstAndMaskTestWidens) {
  VolDim1 = 3;
  VolDim2 = 4;
  VolDim3 = 2;
  EXPECT_EQ(grid_index(0, 0, 0), 1u);
  EXPECT_EQ(grid_index(0, 0, 3), 4u);
  EXPECT_EQ(grid_index(0, 1, 0), 5u);
  // The last point of the 3 x 4 x 2 grid: 1 x 12 + 2 x 4 + 3 + 1 = 24.
  EXPECT_EQ(grid_index(1, 2, 3), 24u);
  // GridPoint counts from 1, so this is 1 x 12 + 0 x 4 + 1 + 1 = 14.
  EXPECT_EQ((GridPoint{2, 1, 2}.index()), 14u);
  reset_runwide();
  EXPECT_TRUE(in_mask(0.1f));  // the float nearest 0.1 is above the double 0.1
  EXPECT_FALSE(in_mask(0.09999999f));
  EXPECT_FALSE(in_mask(-1.0f));
}
