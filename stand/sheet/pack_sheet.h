#pragma once

// The builder's sheet of a pack on A4 paper: on the first page the S blocks in series, each
// block's P cells as circles labelled with the cell's id, capacity and resistance and coloured by
// capacity on one scale, each block's sum and the pack's spread; on the pages after it the table
// of the cells by block. The same drawing goes to a PDF file and to a printer.

#include <QByteArray>
#include <string>

#include "stand/packs/matcher.h"
#include "stand/packs/sheet.h"

class QPagedPaintDevice;

namespace stand::sheet {

// Draws the sheet on `device` (a PDF writer, a printer), whose page size and margins it sets.
void paint(QPagedPaintDevice& device, const packs::Pack& pack, const packs::SheetHeading& heading);

// The sheet as the bytes of a PDF file. Needs a Qt application for its fonts; `ensure_application`
// makes one where a console program has none.
QByteArray pdf(const packs::Pack& pack, const packs::SheetHeading& heading);

// A Qt application on the offscreen platform, made once, for a program that has none (the `lab`
// tool): fonts and painting need one. Nothing where the program has its own.
void ensure_application();

}  // namespace stand::sheet
