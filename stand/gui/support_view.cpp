/*
 * A timer drives capture(), which leaves the work to _capture() and turns whatever it throws into
 * a recorded event and a status text. Each capture first shows how the recorder's earlier writes
 * went, then publishes the runtime's snapshot.
 */
#include "stand/gui/support_view.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "stand/gui/dialogs.h"
#include "stand/gui/guarded.h"
#include "stand/gui/main_window.h"
#include "stand/util/text.h"

namespace stand::gui {

SupportView::SupportView(MainWindow& window, std::shared_ptr<support::SupportRecorder> recorder)
    : QObject(&window), _window(window), _recorder(std::move(recorder)) {
  status = new QLabel(qtext(RECORDING_TEXT));
  status->setAccessibleName(QStringLiteral("Стан запису діагностики"));
  button = new QPushButton(qtext(OPEN_FOLDER_TEXT));
  button->setAccessibleName(qtext(OPEN_FOLDER_TEXT));
  connect(button, &QPushButton::clicked, this,
          [this] { guarded("Відкрити звіт діагностики", [this] { _open_folder(); }); });

  auto* row = new QHBoxLayout;
  row->addWidget(status);
  row->addStretch(1);
  row->addWidget(button);
  window.rows->addLayout(row);

  timer = new QTimer(this);
  timer->setInterval(CAPTURE_EVERY);
  connect(timer, &QTimer::timeout, this, [this] { capture(); });
  timer->start();
  // Comes last because it writes to the status label; the window's `rows` layout and runtime must
  // also be ready before this object is built.
  capture();
}

void SupportView::capture() {
  try {
    _capture();
  } catch (const std::exception& e) {
    _capture_failed(e.what());
  } catch (...) {
    _capture_failed("невідома помилка");
  }
}

void SupportView::_capture_failed(const std::string& failure) {
  // Never into the event loop, even when recording the failure fails too; the next good
  // capture sets the status back.
  guarded("SupportView::capture", [&] {
    _recorder->event("capture_error", {{"message", failure}});
    status->setText(qtext(CAPTURE_FAILED_TEXT));
  });
}

void SupportView::_capture() {
  // Counted before anything can throw, so a failed capture uses up its turn: if the 1st fails, the
  // next image comes with the 3rd.
  ++_ticks;
  // This tells of earlier writes; a failure of the publish below can show at the next capture at
  // the soonest. An empty error also clears the tooltip.
  const std::string io_error = _recorder->last_io_error();
  status->setText(qtext(io_error.empty() ? RECORDING_TEXT : WRITE_FAILED_TEXT));
  status->setToolTip(qtext(io_error));
  // Every other second, starting with the first capture: the image costs more than the rest.
  std::optional<support::Png> image;
  if (_ticks % 2 == 1) image = png_of(_window);
  _recorder->publish(_window.runtime().snapshot(), std::move(image));
}

std::optional<support::Png> png_of(QWidget& widget) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!widget.grab().save(&buffer, "PNG")) return std::nullopt;
  // QByteArray holds char and Png is built from unsigned bytes; the range is copied, as `bytes`
  // ends with this function.
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
  return support::Png(data, data + bytes.size());
}

void SupportView::_open_folder() const {
  QDesktopServices::openUrl(QUrl::fromLocalFile(qtext(strings::utf8(_recorder->folder()))));
}

void SupportView::close() {
  // Stopped first, so that no tick reaches the recorder after it is closed.
  timer->stop();
  capture();
  _recorder->close();
}

}  // namespace stand::gui
