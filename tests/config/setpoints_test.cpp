// The one table of set-point limits: what it admits, how it keeps a value, how a refusal names it.

#include "stand/config/setpoints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace stand {
namespace {

TEST(SetpointLimits, AdmitBothEndsAndNothingOutsideOrNotFinite) {
  const struct {
    const SetpointLimits& limits;
    double value;
    bool admitted;
  } rows[] = {
      {CURRENT_LIMITS, 0.1, true},
      {CURRENT_LIMITS, 20.0, true},
      {CURRENT_LIMITS, 0.09, false},
      {CURRENT_LIMITS, 20.01, false},
      {CUTOFF_LIMITS, 0.5, true},
      {CUTOFF_LIMITS, 60.0, true},
      {CUTOFF_LIMITS, 60.01, false},
      {EXPECTED_LIMITS, 0.05, true},
      {EXPECTED_LIMITS, 0.04, false},
      {EXPECTED_LIMITS, 100.0, true},
      {EXPECTED_LIMITS, std::nan(""), false},
      {CURRENT_LIMITS, std::numeric_limits<double>::infinity(), false},
  };
  for (const auto& row : rows) EXPECT_EQ(row.limits.admits(row.value), row.admitted) << row.value;
}

// As the card's number box keeps a value: its decimals first, then its range.
TEST(SetpointLimits, KeepAValueAsTheCardDoes) {
  const struct {
    const SetpointLimits& limits;
    double value;
    double kept;
  } rows[] = {
      {CURRENT_LIMITS, 25.0, 20.0},   {CURRENT_LIMITS, 0.0, 0.1},    {CUTOFF_LIMITS, 2.806, 2.81},
      {CUTOFF_LIMITS, 2.804, 2.8},    {EXPECTED_LIMITS, 0.01, 0.05}, {EXPECTED_LIMITS, 1.234, 1.23},
      {EXPECTED_LIMITS, 0.049, 0.05},
  };
  for (const auto& row : rows) EXPECT_DOUBLE_EQ(row.limits.fitted(row.value), row.kept) << row.value;
}

TEST(SetpointLimits, NameTheirRangeWithTheOperatorsDecimalComma) {
  EXPECT_EQ(CURRENT_LIMITS.range_text(), "0,1..20 А");
  EXPECT_EQ(CUTOFF_LIMITS.range_text(), "0,5..60 В");
  EXPECT_EQ(EXPECTED_LIMITS.range_text(), "0,05..100 Аг");
}

}  // namespace
}  // namespace stand
