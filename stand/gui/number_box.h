#pragma once

// A spin box for the numbers the operator types. Ukrainian operators type a decimal comma
// whatever the system's language, and a decimal point as often: both are the decimal separator
// here, and there is no group separator to drop silently ("1,5" never becomes 15). Text that is
// not one number is refused, key by key or pasted whole. Shown numbers keep the point, as every
// number of the program does.

#include <QDoubleSpinBox>
#include <optional>

#include "stand/config/setpoints.h"

namespace stand::gui {

class NumberBox : public QDoubleSpinBox {
 public:
  // The range, step, decimals and unit of `limits`; the value starts at their minimum.
  explicit NumberBox(const SetpointLimits& limits, QWidget* parent = nullptr);

  QValidator::State validate(QString& input, int& pos) const override;
  double valueFromText(const QString& text) const override;
  // Leaves unfinished text alone: the box then goes back to its last value.
  void fixup(QString& input) const override;

 private:
  // The typed number without prefix and suffix, its separator a point; absent when the text is
  // not of the form [-]digits[separator digits] with at most `decimals()` digits after it.
  std::optional<QString> _number_of(const QString& text) const;
};

}  // namespace stand::gui
