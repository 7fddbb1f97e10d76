#pragma once

// A spin box for the numbers the operator types. It takes every key and every paste as it comes:
// the text stays what the operator typed until the operator changes it, and only a text that is
// one number of the set-point's range (read by the set-point's own table, a decimal comma or
// point and a unit after it allowed) is a value. Anything else, a number outside the range, a
// part of one or nothing at all, is no value: the box never falls back to its last value, never
// clamps, rounds or cuts the text to make one. Shown numbers keep the point, as every number of
// the program does.

#include <QDoubleSpinBox>
#include <functional>
#include <optional>

#include "stand/config/setpoints.h"

namespace stand::gui {

class NumberBox : public QDoubleSpinBox {
 public:
  // The range, step, decimals and unit of `limits`; the value starts at their minimum.
  explicit NumberBox(const SetpointLimits& limits, QWidget* parent = nullptr);

  // Told of every change of the text, typed, pasted or set, without the unit the box shows after
  // it, except while the box's signals are blocked.
  void on_text_changed(std::function<void(const QString& typed)> told) { _told = std::move(told); }
  // Shows `value`, replacing whatever the operator typed.
  void show_value(double value);
  // The box holds typed text that is no value of its range.
  bool holds_no_value() const { return _typed.has_value(); }

  QValidator::State validate(QString& input, int& pos) const override;
  double valueFromText(const QString& text) const override;
  QString textFromValue(double value) const override;
  // Leaves the text as typed: Qt's own would drop the commas it takes for group separators and
  // make 15 of "1,,5".
  void fixup(QString& input) const override;

 private:
  void _text_changed();
  // `text` without the box's prefix and unit.
  QString _number_part(const QString& text) const;

  const SetpointLimits _limits;
  // The typed text while it is no value; what the box shows in place of its last value then, so
  // that Qt's own fall-back to that value on leaving the box changes nothing.
  std::optional<QString> _typed;
  std::function<void(const QString&)> _told;
};

}  // namespace stand::gui
