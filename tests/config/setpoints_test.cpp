// The one table of set-point limits: what it admits, how it keeps a value, how a refusal names it.

#include "stand/config/setpoints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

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

// What an operator types or pastes: a value only when the whole text is one number of the range,
// never a part of it, a clamped or a rounded one.
TEST(SetpointLimits, ReadTheWholeTypedTextOrNothing) {
  const struct {
    const SetpointLimits& limits;
    const char* typed;
    std::optional<double> value;
    const char* problem;
  } rows[] = {
      {CURRENT_LIMITS, "2.5", 2.5, ""},
      {CURRENT_LIMITS, "2,5", 2.5, ""},
      {CURRENT_LIMITS, " 2,5 А ", 2.5, ""},
      {CURRENT_LIMITS, "2.5 A", 2.5, ""},  // a Latin A
      {CURRENT_LIMITS, "2,5А", 2.5, ""},
      {CURRENT_LIMITS, ",5", 0.5, ""},
      {CURRENT_LIMITS, "5.", 5.0, ""},
      {CURRENT_LIMITS, "20", 20.0, ""},
      {CUTOFF_LIMITS, "3,1 V", 3.1, ""},
      {EXPECTED_LIMITS, "2,5 Аг", 2.5, ""},
      {EXPECTED_LIMITS, "2.5 Ah", 2.5, ""},
      {CURRENT_LIMITS, "50", std::nullopt, "струм від 0,1 до 20 А"},
      {CURRENT_LIMITS, "25", std::nullopt, "струм від 0,1 до 20 А"},
      {CURRENT_LIMITS, "-1", std::nullopt, "струм від 0,1 до 20 А"},
      {CURRENT_LIMITS, "0,05", std::nullopt, "струм від 0,1 до 20 А"},
      {CURRENT_LIMITS, "", std::nullopt, "струм від 0,1 до 20 А"},
      {CURRENT_LIMITS, "абв", std::nullopt, "струм від 0,1 до 20 А"},
      {CURRENT_LIMITS, "1,,5", std::nullopt, "струм від 0,1 до 20 А"},
      {CURRENT_LIMITS, "1 5", std::nullopt, "струм від 0,1 до 20 А"},
      {CURRENT_LIMITS, "2.5 В", std::nullopt, "струм від 0,1 до 20 А"},  // another box's unit
      {CURRENT_LIMITS, "-", std::nullopt, "струм від 0,1 до 20 А"},
      {CUTOFF_LIMITS, "-1", std::nullopt, "поріг від 0,5 до 60 В"},
      {CUTOFF_LIMITS, "0", std::nullopt, "поріг від 0,5 до 60 В"},
      {CUTOFF_LIMITS, "3,125", std::nullopt, "поріг від 0,5 до 60 В, не більше 2 знаків після коми"},
      {EXPECTED_LIMITS, "1e3", std::nullopt, "очікувана ємність від 0,05 до 100 Аг"},
      {EXPECTED_LIMITS, "nan", std::nullopt, "очікувана ємність від 0,05 до 100 Аг"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    EXPECT_EQ(row.limits.read(row.typed), row.value);
    EXPECT_EQ(row.limits.problem(row.typed), row.problem);
  }
}

}  // namespace
}  // namespace stand
