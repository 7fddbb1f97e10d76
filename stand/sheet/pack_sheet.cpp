/*
 * Lays a battery pack out on A4 through one QPainter: the heading and the blocks on the first
 * page, then the table of cells. paint sets the page layout and measures it into a Page, which
 * turns millimetres into device units, so the same figures serve at any resolution. grid_of sizes
 * the blocks, block_origin places them, and the frames kept while drawing them guide the series
 * links afterwards. The painter's pen and font carry over from one step to the next, so a step
 * that needs its own must set them. pdf runs paint into memory and needs a Qt application to
 * exist.
 */
#include "stand/sheet/pack_sheet.h"

#include <fmt/format.h>

#include <QBuffer>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPdfWriter>
#include <algorithm>
#include <cmath>

#include "stand/packs/pack_text.h"

namespace stand::sheet {
namespace {

// On all four sides, which leaves 186 by 273 mm of A4 to draw on.
constexpr double MARGIN_MM = 12.0;
constexpr int MAX_BLOCKS_A_ROW = 16;  // more columns than this on A4 and the labels no longer read
// The scale starts at 24 mm and is 5 mm high, so it ends at 29; a further heading line needs this
// raised, or it runs into the blocks.
constexpr double HEADING_MM = 32.0;   // title, subtitle, figures and the colour scale
constexpr double BLOCK_TITLE_MM = 5.0;
constexpr double BLOCK_SUM_MM = 5.0;
constexpr double LINK_MM = 3.0;  // room above and below a block for the series links
constexpr double MAX_CELL_MM = 24.0;
constexpr double TABLE_ROW_MM = 5.5;
constexpr int PDF_DPI = 300;
const QColor INK(30, 30, 30);
const QColor LINK_COLOUR(190, 40, 40);

QString qtext(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QColor colour(const packs::Colour& c) { return QColor(c.red, c.green, c.blue); }

// Millimetres on the device's page, from the top left of its printable area.
class Page {
 public:
  // At 300 dpi a millimetre is 300 / 25.4 = 11.81 units. The horizontal resolution serves both
  // axes. _per_mm must stay declared first among the members, since the other two are computed
  // from it.
  explicit Page(QPagedPaintDevice& device)
      : _per_mm(device.logicalDpiX() / 25.4),
        _width_mm(device.width() / _per_mm),
        _height_mm(device.height() / _per_mm) {}

  double operator()(double mm) const { return mm * _per_mm; }
  QRectF rect(double x, double y, double w, double h) const { return {(*this)(x), (*this)(y), (*this)(w), (*this)(h)}; }
  double width() const { return _width_mm; }
  double height() const { return _height_mm; }
  // A font whose capitals stand `mm` high, about.
  QFont font(double mm, bool bold = false) const {
    QFont font(QStringLiteral("DejaVu Sans"));
    // Sized in pixels, not points, so that text scales with the page's own millimetres. Qt refuses
    // a pixel size of 0, hence the lower bound.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround((*this)(mm)))));
    font.setBold(bold);
    return font;
  }

 private:
  double _per_mm;
  double _width_mm;
  double _height_mm;
};

void text_line(QPainter& painter, const Page& page, double y, double size_mm, const std::string& text,
               bool bold = false) {
  painter.setFont(page.font(size_mm, bold));
  painter.drawText(page.rect(0, y, page.width(), size_mm * 1.6), Qt::AlignLeft | Qt::AlignVCenter, qtext(text));
}

// The colour scale: a bar from the weakest cell's colour to the strongest's, with their capacities.
void legend(QPainter& painter, const Page& page, double y, const packs::CapacityScale& scale) {
  constexpr double BAR_MM = 50.0;
  constexpr int STEPS = 50;
  painter.setFont(page.font(2.6));
  painter.drawText(page.rect(0, y, 40, 5), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Ємність елемента:"));
  for (int i = 0; i < STEPS; ++i) {
    // Dividing by STEPS - 1 makes the first strip exactly the lowest capacity and the last, i =
    // 49, exactly the highest.
    const double capacity = scale.low_ah + (scale.high_ah - scale.low_ah) * i / (STEPS - 1);
    // Each strip is 1 mm wide plus a 0.05 mm overlap, which hides hairline gaps between
    // neighbours.
    painter.fillRect(page.rect(40 + BAR_MM * i / STEPS, y + 0.8, BAR_MM / STEPS + 0.05, 3.4),
                     colour(scale.colour_of(capacity)));
  }
  painter.drawText(page.rect(40 + BAR_MM + 2, y, 60, 5), Qt::AlignLeft | Qt::AlignVCenter,
                   qtext(fmt::format("{:.3f} … {:.3f} Аг", scale.low_ah, scale.high_ah)));
}

struct Grid {
  int columns = 1;       // blocks a row
  int rows = 1;          // rows of blocks
  double column_mm = 0;  // width of a block's column
  double row_mm = 0;     // height of a row of blocks
  double cell_mm = 0;    // a circle's diameter
};

Grid grid_of(const packs::Pack& pack, const Page& page, double area_mm) {
  Grid grid;
  grid.columns = std::clamp(pack.series, 1, MAX_BLOCKS_A_ROW);
  grid.rows = (pack.series + grid.columns - 1) / grid.columns;
  grid.column_mm = page.width() / grid.columns;
  grid.row_mm = area_mm / grid.rows;
  const double for_cells = grid.row_mm - BLOCK_TITLE_MM - BLOCK_SUM_MM - 2 * LINK_MM;
  grid.cell_mm = std::min({grid.column_mm * 0.86, for_cells / std::max(pack.parallel, 1), MAX_CELL_MM});
  return grid;
}

// One size for every circle's lines: the widest label fits its circle.
QFont cell_font(const packs::Pack& pack, const Page& page, double cell_mm) {
  QFont font = page.font(1.0);
  // These metrics are not tied to the page's device; the font's size in pixels is what makes them
  // hold there too.
  const QFontMetricsF metrics(font);
  // Starts at 1 so that a pack without cells does not divide by zero below.
  double widest = 1.0;
  for (const auto& block : pack.blocks) {
    for (const auto& cell : block.cells) {
      for (const auto& line : packs::cell_lines(cell))
        widest = std::max(widest, metrics.horizontalAdvance(qtext(line)));
    }
  }
  // Three lines within the circle's middle: the width of its chord there, and the height of the lines.
  const double by_width = page(cell_mm * 0.80) / widest;
  // Both ratios say how far the trial font may grow, and the smaller wins. For a 10 mm cell at 300
  // dpi, with a widest label of 47 px and lines of 14 px: 94.5 / 47 = 2.01 and 73.2 / 42 = 1.74,
  // so a 12 px font becomes 20 px. Rounding down keeps the text from outgrowing its circle.
  const double by_height = page(cell_mm * 0.62) / (3 * metrics.height());
  font.setPixelSize(std::max(1, static_cast<int>(std::floor(font.pixelSize() * std::min(by_width, by_height)))));
  return font;
}

// Block b's column: where it starts, and its top.
QPointF block_origin(const Grid& grid, int b, double top_mm) {
  // With 16 columns, block 15 ends the first row in column 15, and block 16 starts the second in
  // column 16 - 1 - 0 = 15, right below it; block 19 lands in column 12.
  const int row = b / grid.columns;
  // Rows run left to right, then right to left, so that the series link stays short.
  const int at = row % 2 == 0 ? b % grid.columns : grid.columns - 1 - b % grid.columns;
  return {at * grid.column_mm, top_mm + row * grid.row_mm};
}

void draw_blocks(QPainter& painter, const Page& page, const packs::Pack& pack, double top_mm, double area_mm) {
  const Grid grid = grid_of(pack, page, area_mm);
  const packs::CapacityScale scale = packs::scale_of(pack);
  const QFont font = cell_font(pack, page, grid.cell_mm);
  // The extra millimetre is half a millimetre of frame beyond the cells at each end.
  const double frame_mm = grid.cell_mm * pack.parallel + 1.0;
  // A block's title and sum, "15.797 Аг", within its column however narrow.
  const double label_mm = std::min(2.4, grid.column_mm / 7.0);
  // In block order and in device units, not millimetres, so the offsets added to them below go
  // through page() first.
  std::vector<QRectF> frames;
  for (std::size_t b = 0; b < pack.blocks.size(); ++b) {
    const QPointF origin = block_origin(grid, static_cast<int>(b), top_mm);
    const double x = origin.x(), y = origin.y();
    const double centre = x + grid.column_mm / 2;
    painter.setPen(INK);
    painter.setFont(page.font(label_mm, true));
    painter.drawText(page.rect(x, y, grid.column_mm, BLOCK_TITLE_MM), Qt::AlignCenter, qtext(packs::block_title(b)));
    const double cells_top = y + BLOCK_TITLE_MM + LINK_MM;
    const QRectF frame = page.rect(centre - grid.cell_mm / 2 - 0.5, cells_top - 0.5, grid.cell_mm + 1.0, frame_mm);
    frames.push_back(frame);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(120, 120, 120), page(0.3)));
    painter.drawRoundedRect(frame, page(1.5), page(1.5));
    const auto& cells = pack.blocks[b].cells;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      // An inset of 0.4 mm on each side keeps 0.8 mm between neighbouring circles.
      const QRectF circle =
          page.rect(centre - grid.cell_mm / 2 + 0.4, cells_top + grid.cell_mm * static_cast<double>(k) + 0.4,
                    grid.cell_mm - 0.8, grid.cell_mm - 0.8);
      painter.setPen(QPen(INK, page(0.2)));
      painter.setBrush(colour(scale.colour_of(cells[k].capacity_ah)));
      painter.drawEllipse(circle);
      painter.setFont(font);
      // The label is built from the first three lines, so cell_lines has to give at least three;
      // cell_font reckons with the same three for the height.
      const auto lines = packs::cell_lines(cells[k]);
      painter.drawText(circle, Qt::AlignCenter, qtext(fmt::format("{}\n{}\n{}", lines[0], lines[1], lines[2])));
    }
    painter.setFont(page.font(label_mm, true));
    painter.drawText(page.rect(x, cells_top + frame_mm + LINK_MM, grid.column_mm, BLOCK_SUM_MM), Qt::AlignCenter,
                     qtext(packs::block_sum_text(pack.blocks[b])));
  }
  // The series links: block b's end to block b+1's, at the bottom and the top by turns, as the
  // nickel strips of a pack run; the pack's + and − at its two ends.
  painter.setPen(QPen(LINK_COLOUR, page(0.6)));
  // Written as b + 1 < size because size() - 1 would wrap round for an empty pack.
  for (std::size_t b = 0; b + 1 < frames.size(); ++b) {
    const bool bottom = b % 2 == 0;
    const QRectF& from = frames[b];
    const QRectF& to = frames[b + 1];
    const double y_from = bottom ? from.bottom() : from.top();
    const double y_to = bottom ? to.bottom() : to.top();
    // The link turns 1.8 mm beyond the farther of the two frame ends. For blocks side by side that
    // stays within the LINK_MM room, clear of the titles and the sums.
    const double bend =
        bottom ? std::max(y_from, y_to) + page(LINK_MM * 0.6) : std::min(y_from, y_to) - page(LINK_MM * 0.6);
    painter.drawPolyline(QPolygonF({QPointF(from.center().x(), y_from), QPointF(from.center().x(), bend),
                                    QPointF(to.center().x(), bend), QPointF(to.center().x(), y_to)}));
  }
  // front() and back() below need at least one frame.
  if (frames.empty()) return;
  painter.setFont(page.font(3.2, true));
  painter.setPen(LINK_COLOUR);
  const QRectF& first = frames.front();
  painter.drawText(QRectF(first.left() - page(5), first.top() - page(LINK_MM + 1), page(4), page(LINK_MM + 1)),
                   Qt::AlignCenter, QStringLiteral("+"));
  const QRectF& last = frames.back();
  // Two blocks are joined at the bottom, so the minus goes to the top of the second; with three,
  // the last link runs along the top and the minus goes to the bottom. A single block gets its
  // plus at the top and its minus at the bottom.
  const bool last_at_bottom = frames.size() % 2 == 0;  // where the last link did not go
  const double minus_y = last_at_bottom ? last.top() - page(LINK_MM + 1) : last.bottom();
  painter.drawText(QRectF(last.right() + page(1), minus_y, page(4), page(LINK_MM + 1)), Qt::AlignCenter,
                   QStringLiteral("−"));
}

// A line's box is 1.6 times its text size: 8 mm for the title, about 4.5 mm for the others. The
// tops at 0, 8, 13 and 18 follow from that, so a larger size means moving the lines below it.
void first_page(QPainter& painter, const Page& page, const packs::Pack& pack, const packs::SheetHeading& heading) {
  painter.setPen(INK);
  text_line(painter, page, 0, 5.0, packs::sheet_title(pack, heading), true);
  text_line(painter, page, 8, 2.8, packs::sheet_subtitle(heading));
  text_line(painter, page, 13, 2.8, packs::spread_text(pack));
  text_line(painter, page, 18, 2.8,
            fmt::format("{}. Найбільший розкид опору в блоці: {:.1f} мОм", packs::weakest_text(pack),
                        pack.max_ir_spread_mohm()));
  legend(painter, page, 24, packs::scale_of(pack));
  draw_blocks(painter, page, pack, HEADING_MM, page.height() - HEADING_MM);
}

// The table of the cells by block, on as many pages as it takes, its headings on each.
void table_pages(QPagedPaintDevice& device, QPainter& painter, const Page& page, const packs::Pack& pack,
                 const packs::SheetHeading& heading) {
  const auto headings = packs::table_headings();
  // They add up to 186 mm, the full printable width, so widening one column means narrowing
  // another. Fields beyond the eighth are not drawn.
  const std::vector<double> widths = {14, 14, 40, 26, 24, 24, 24, 20};  // mm, as the headings run
  const auto rows = packs::table_rows(pack);
  // Takes off 8 mm for the page's title, one row for the headings and one spare: (273 - 11 - 8) /
  // 5.5 gives 46 rows. A table of 100 rows fills three pages with 46, 46 and 8.
  const int per_page = static_cast<int>((page.height() - 2 * TABLE_ROW_MM - 8) / TABLE_ROW_MM);
  for (std::size_t first = 0; first < rows.size(); first += static_cast<std::size_t>(per_page)) {
    // Comes before the drawing, as the blocks already occupy the current page; a pack without rows
    // adds no page.
    device.newPage();
    // The first page leaves the pen in the links' colour.
    painter.setPen(INK);
    text_line(painter, page, 0, 3.2, packs::sheet_title(pack, heading) + " — елементи за блоками", true);
    double y = 8;
    // Draws one row at y and moves y down, so the calls must follow the order on the page.
    const auto line = [&](const std::vector<std::string>& fields, bool bold) {
      painter.setFont(page.font(2.6, bold));
      double x = 0;
      for (std::size_t i = 0; i < fields.size() && i < widths.size(); ++i) {
        painter.drawText(page.rect(x, y, widths[i] - 1, TABLE_ROW_MM), Qt::AlignLeft | Qt::AlignVCenter,
                         qtext(fields[i]));
        x += widths[i];
      }
      y += TABLE_ROW_MM;
    };
    line(headings, true);
    const std::size_t last = std::min(rows.size(), first + static_cast<std::size_t>(per_page));
    for (std::size_t r = first; r < last; ++r) {
      // The first field tells the blocks apart, so rows of one block must stand together. A page's
      // first row gets no rule, since the headings are right above it.
      if (r > first && rows[r][0] != rows[r - 1][0]) {  // a new block
        painter.setPen(QPen(QColor(160, 160, 160), page(0.2)));
        painter.drawLine(QPointF(0, page(y)), QPointF(page(page.width()), page(y)));
        painter.setPen(INK);
      }
      line(rows[r], false);
    }
  }
}

}  // namespace

void paint(QPagedPaintDevice& device, const packs::Pack& pack, const packs::SheetHeading& heading) {
  // The layout comes before the painter, because a change made while painting would not reach the
  // current page, and before Page, which measures the printable area once.
  device.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                   QMarginsF(MARGIN_MM, MARGIN_MM, MARGIN_MM, MARGIN_MM), QPageLayout::Millimeter));
  QPainter painter(&device);
  painter.setRenderHint(QPainter::Antialiasing);
  const Page page(device);
  first_page(painter, page, pack, heading);
  table_pages(device, painter, page, pack, heading);
}

QByteArray pdf(const packs::Pack& pack, const packs::SheetHeading& heading) {
  QByteArray bytes;
  // The buffer writes straight into `bytes`, which therefore has to be declared first and outlive
  // it.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  {
    QPdfWriter writer(&buffer);
    // Set before paint, because Page takes its scale from the device's resolution.
    writer.setResolution(PDF_DPI);
    writer.setTitle(qtext(packs::sheet_title(pack, heading)));
    writer.setCreator(QStringLiteral("stand"));
    paint(writer, pack, heading);
  }
  // The writer is gone by now, so the whole document has reached the buffer.
  return bytes;
}

void ensure_application() {
  if (QCoreApplication::instance() != nullptr) return;
  // Qt keeps references to argc and argv for as long as the application lives and may strip the
  // options it handles, so they are static and writable. The count of 3 leaves out the closing
  // null pointer.
  static int argc = 3;
  static char name[] = "lab";
  static char platform_option[] = "-platform";
  static char platform[] = "offscreen";
  static char* argv[] = {name, platform_option, platform, nullptr};
  static QGuiApplication application(argc, argv);
}

}  // namespace stand::sheet
