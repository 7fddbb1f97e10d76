#pragma once

// The three set-points the operator gives a discharge, and the one table of their limits that
// every part checks them against: the card's number boxes, remote commands, the plan of a
// session and the defaults of a new position. Kept in one place so that no two of them can
// disagree on what the operator may ask for.

#include <optional>
#include <string>
#include <string_view>

namespace stand {

struct SetpointLimits {
  double min = 0.0;
  double max = 0.0;
  double step = 0.0;      // of the card's arrows
  int decimals = 0;       // what the card shows and keeps, and a remote setting too
  double initial = 0.0;   // of a new position
  std::string_view unit;  // as the card shows it after the number
  std::string_view name;  // of the card's box, as a refusal names it
  // The units an operator may type after the number, separated by spaces: Cyrillic and Latin
  // letters alike, since a keyboard may be on either layout.
  std::string_view typed_units;

  // A finite value within min..max, both ends allowed.
  bool admits(double value) const;
  // What the operator typed into the box, when it is one number of the range with no more than
  // `decimals` decimals, "," or "." its separator and a unit after it allowed ("2,5 А", "2.5 A").
  // Absent for anything else: nothing is ever clamped, rounded or cut to make a value of it.
  std::optional<double> read(std::string_view typed) const;
  // "струм від 0,1 до 20 А": the range as the box names it.
  std::string range_words() const;
  // Empty when `read` takes `typed`; otherwise what the box needs, in words:
  // "струм від 0,1 до 20 А", with ", не більше 2 знаків після коми" for a number too precise.
  std::string problem(std::string_view typed) const;
  // `value` as the card keeps it: rounded to `decimals`, then brought within min..max.
  double fitted(double value) const;
  // "0,1..20 А": the range as the operator reads it in a refusal.
  std::string range_text() const;
};

inline constexpr SetpointLimits CURRENT_LIMITS{.min = 0.1,
                                               .max = 20.0,
                                               .step = 0.5,
                                               .decimals = 2,
                                               .initial = 1.0,
                                               .unit = "А",
                                               .name = "струм",
                                               .typed_units = "А а A a"};
inline constexpr SetpointLimits CUTOFF_LIMITS{.min = 0.5,
                                              .max = 60.0,
                                              .step = 0.1,
                                              .decimals = 2,
                                              .initial = 2.8,
                                              .unit = "В",
                                              .name = "поріг",
                                              .typed_units = "В в V v"};
// Expected capacity only sizes the load's safety timer.
inline constexpr SetpointLimits EXPECTED_LIMITS{.min = 0.05,
                                                .max = 100.0,
                                                .step = 1.0,
                                                .decimals = 2,
                                                .initial = 3.0,
                                                .unit = "Аг",
                                                .name = "очікувана ємність",
                                                .typed_units = "Аг аг АГ А·г Ah ah AH"};

}  // namespace stand
