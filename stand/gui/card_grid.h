#pragma once

// The cards of the stand in rows, as many side by side as the width holds at the card's least
// width, up to six: a wide screen shows all 24 positions at once, the window's starting 1000 px
// show four to a row. Every card has one height, whatever it shows: the rows share the height
// when they all fit in it, otherwise each card has its least and the rest scrolls. A resize
// places and sizes the same cards anew.

#include <QScrollArea>
#include <cstddef>
#include <vector>

class QGridLayout;

namespace stand::gui {

class PositionCard;

constexpr int CARD_MIN_WIDTH = 230;  // px: the readout and the set-point boxes side by side
constexpr int MAX_COLUMNS = 6;
constexpr int CARD_SPACING = 4;  // px between two cards

// Columns for `cards` cards at least `card_width` wide in `width` px: as many as fit, at most
// MAX_COLUMNS and no more than there are cards, at least one.
int grid_columns(std::size_t cards, int width, int card_width = CARD_MIN_WIDTH);

class CardGrid : public QScrollArea {
 public:
  // The cards become the grid's, in the order given.
  explicit CardGrid(std::vector<PositionCard*> cards);

  int columns() const { return _columns; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The width the cards may take: the scroll bar's is kept free, so that a scroll bar coming or
  // going never changes the count of columns that made it come or go.
  int _width_for_cards() const;
  int _card_width() const;
  void _place(int columns);
  void _size_cards();

  std::vector<PositionCard*> _cards;
  QGridLayout* _grid;
  int _columns = 0;
};

}  // namespace stand::gui
