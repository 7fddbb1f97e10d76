/*
 * Arranges the cards in a scroll area, with a column count that follows the width and one height
 * shared by the cards. The constructor and each resize run the same two steps in a fixed order:
 * `_place` settles `_columns`, then `_size_cards` divides by it to get the rows.
 */
#include "stand/gui/card_grid.h"

#include <QGridLayout>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "stand/gui/position_card.h"

namespace stand::gui {

// The last card needs no gap after it, so one spacing is added to the width before dividing: with
// cards of 300 and a spacing of 10, a width of 610 fits 620 / 310 = 2, while 609 fits 1. The inner
// max keeps the clamp's bounds in order when there are no cards.
int grid_columns(std::size_t cards, int width, int card_width) {
  const int fit = (width + CARD_SPACING) / std::max(1, card_width + CARD_SPACING);
  const int most = static_cast<int>(std::min<std::size_t>(cards, MAX_COLUMNS));
  return std::clamp(fit, 1, std::max(1, most));
}

CardGrid::CardGrid(std::vector<PositionCard*> cards) : _cards(std::move(cards)) {
  auto* holder = new QWidget;
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  _grid = new QGridLayout;
  _grid->setSpacing(CARD_SPACING);
  column->addLayout(_grid);
  column->addStretch(1);  // spare height stays below the cards, not inside them
  for (auto* card : _cards) card->setMinimumWidth(CARD_MIN_WIDTH);
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);  // the count of columns follows the width instead
  setWidget(holder);
  _place(grid_columns(_cards.size(), _width_for_cards(), _card_width()));
  _size_cards();
}

void CardGrid::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  _place(grid_columns(_cards.size(), _width_for_cards(), _card_width()));
  _size_cards();
}

void CardGrid::_size_cards() {
  if (_cards.empty()) return;
  int least = 0;
  for (const auto* card : _cards) least = std::max(least, card->least_height());
  // Rounds up, so 5 cards in 2 columns make 3 rows. When the even share of the viewport is below
  // the tallest card's least height, that height wins and the grid scrolls.
  const int rows = (static_cast<int>(_cards.size()) + _columns - 1) / _columns;
  const int shared = (viewport()->height() - (rows - 1) * CARD_SPACING) / rows;
  const int height = std::max(least, shared);
  for (auto* card : _cards) {
    if (card->minimumHeight() != height || card->maximumHeight() != height) card->setFixedHeight(height);
  }
}

// Leaves room for the vertical scroll bar even while it is hidden, so its appearing cannot change
// the column count.
int CardGrid::_width_for_cards() const {
  return width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
}

// A card whose content needs more than its set least width (a larger font) counts as wider.
int CardGrid::_card_width() const {
  int widest = CARD_MIN_WIDTH;
  for (const auto* card : _cards) widest = std::max(widest, card->minimumSizeHint().width());
  return widest;
}

void CardGrid::_place(int columns) {
  if (columns == _columns) return;
  // Only takes the cards out of the layout; the widgets live on and are added again row by row.
  for (auto* card : _cards) _grid->removeWidget(card);
  for (std::size_t index = 0; index < _cards.size(); ++index) {
    const int at = static_cast<int>(index);
    _grid->addWidget(_cards[index], at / columns, at % columns);
  }
  // Columns left empty by fewer columns than before take no width.
  for (int column = 0; column < std::max(columns, _columns); ++column) {
    _grid->setColumnStretch(column, column < columns ? 1 : 0);
  }
  // Set last, because the loop above still needs the old count.
  _columns = columns;
}

}  // namespace stand::gui
