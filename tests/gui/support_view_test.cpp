// The state document of the stand, and the support view that hands it with the window's image
// to a real recorder, over simulated loads.

#include "stand/gui/support_view.h"

#include <unistd.h>

#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "gui/stand_fixture.h"
#include "support/record_files.h"

namespace stand::gui::testing {
namespace {

using ::stand::testing::state_in;
using support::Json;

// Keeps the order in which the document holds its members, so a comparison with ElementsAre fixes
// their order as well as their names.
std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& member : object.items()) names.push_back(member.key());
  return names;
}

// Takes the place of the desktop shell for local files while it lives.
class FolderOpener : public QObject {
  Q_OBJECT
 public:
  // Qt finds the slot by its name, "open", through the meta-object, so that method must stay
  // invokable and keep its single QUrl parameter.
  FolderOpener() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
  // The handler is registered for the whole process. Giving it back here keeps later file URLs
  // from being sent to an object that is gone.
  ~FolderOpener() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  Q_INVOKABLE void open(const QUrl& url) { opened.push_back(url); }
  std::vector<QUrl> opened;
};

class SnapshotTest : public StandTest {
 public:
  // Positions count from 1 and the array from 0. Each call takes a new snapshot, so a test that
  // checks several members keeps one result and reads them all from the same moment.
  Json channel(int number) { return runtime->snapshot()["channels"].at(static_cast<std::size_t>(number) - 1); }
  // Goes through the first card's spin boxes and not through the runtime, so a snapshot shows
  // these values only if the card has passed them on.
  void show_settings(double current, double cutoff, double expected) {
    card(1).current->setValue(current);
    card(1).cutoff->setValue(cutoff);
    card(1).expected->setValue(expected);
  }
};

TEST_F(SnapshotTest, TheDocumentsMembersWithoutASpreadsheetOrRemoteRequest) {
  make_stand({true, false});
  open_window();
  const Json document = runtime->snapshot();
  EXPECT_THAT(member_names(document), ::testing::ElementsAre("status", "captured_at", "platform", "mode", "pid",
                                                             "channels", "confirm_required", "remote_pending", "sync"));
  EXPECT_EQ(document["status"], "running");
  EXPECT_EQ(document["platform"], "linux");
  // The second position has no load here. With a simulated load on every position the mode reads
  // "simulation", as the support view's tests below expect.
  EXPECT_EQ(document["mode"], "hardware");
  EXPECT_EQ(document["pid"], ::getpid());
  EXPECT_EQ(document["channels"].size(), 2u);
  EXPECT_EQ(document["confirm_required"], true);
  EXPECT_EQ(document["remote_pending"], "");
  // No syncer was given to open_window, so there is no worker to be busy and no flush that could
  // have left a result.
  EXPECT_EQ(document["sync"], (Json{{"configured", false}, {"busy", false}, {"last_result", nullptr}}));
}

TEST_F(SnapshotTest, APositionWithoutALoadShowsItsConfiguredSerialAndNothingElse) {
  make_stand({true, false});
  config->bind(2, "SN-VIDSUTNII");  // bound earlier, its load not found now
  open_window();
  // The dumped texts are compared, not the values, so the order of members and the form of numbers
  // count too: 1.0 is written "1.0" and would differ from an integer 1, which a comparison of
  // values takes as equal.
  EXPECT_EQ(channel(2).dump(), Json({{"position", 2},
                                     {"serial", "SN-VIDSUTNII"},
                                     {"connected", false},
                                     {"worker_alive", nullptr},
                                     {"worker_age_seconds", nullptr},
                                     {"ready", nullptr},
                                     {"busy", false},
                                     {"state", "idle"},
                                     {"off_confirmed", nullptr},
                                     {"pending_save", false},
                                     {"message", ""},
                                     {"volts", nullptr},
                                     {"amps", nullptr},
                                     {"capacity_ah", nullptr},
                                     {"elapsed_seconds", nullptr},
                                     {"current_set", 1.0},
                                     {"cutoff_set", 2.8},
                                     {"expected_ah", 3.0},
                                     {"cell", ""}})
                                   .dump());
}

TEST_F(SnapshotTest, AnIdleLoadSpeaksThroughItsWorker) {
  make_stand({true});
  open_window();
  // Readiness alone is not enough: the voltage below is read as a number, and get<double>() throws
  // on a null, so the wait also asks for the worker's first reading.
  ASSERT_TRUE(pump_until([&] { return all_ready() && worker(1).last(); }));
  const Json idle = channel(1);
  EXPECT_EQ(idle["serial"], "SIM-1");
  EXPECT_EQ(idle["connected"], true);
  EXPECT_EQ(idle["worker_alive"], true);
  EXPECT_GE(idle["worker_age_seconds"].get<double>(), 0.0);
  // The age is in seconds, so the deadline is converted to seconds before the two are compared.
  EXPECT_LT(idle["worker_age_seconds"].get<double>(), std::chrono::duration<double>(DEADLINE).count());
  EXPECT_EQ(idle["ready"], true);
  EXPECT_EQ(idle["busy"], false);
  EXPECT_EQ(idle["state"], "idle");
  EXPECT_EQ(idle["off_confirmed"], true);
  EXPECT_EQ(idle["message"], worker(1).message());
  EXPECT_NEAR(idle["volts"].get<double>(), 4.15, 0.01);  // the full cell, unloaded
  EXPECT_EQ(idle["capacity_ah"], nullptr);
}

TEST_F(SnapshotTest, WhileADischargeRunsThePlanShowsAndOnceItHasFinishedTheCardsSpinBoxes) {
  make_stand({true});
  open_window();
  ASSERT_TRUE(pump_until([&] { return all_ready(); }));
  show_settings(2.0, 3.1, 4.0);
  ASSERT_EQ(runtime->set_cell(1, "CELL-1"), std::nullopt);
  ASSERT_EQ(card(1).on_start(true), "");
  // Waits for a reading of the session as well, since volts and amps are expected to be numbers
  // below.
  ASSERT_TRUE(pump_until([&] { return running(1) && session(1)->last(); }));

  const Json running_channel = channel(1);
  EXPECT_EQ(running_channel["state"], "running");
  EXPECT_EQ(running_channel["off_confirmed"], false);
  EXPECT_EQ(running_channel["pending_save"], false);
  EXPECT_EQ(running_channel["current_set"], 2.0);
  EXPECT_EQ(running_channel["cutoff_set"], 3.1);
  EXPECT_EQ(running_channel["expected_ah"], 4.0);
  EXPECT_EQ(running_channel["cell"], "CELL-1");
  EXPECT_TRUE(running_channel["capacity_ah"].is_number_float());
  EXPECT_GE(running_channel["elapsed_seconds"].get<double>(), 0.0);
  EXPECT_TRUE(running_channel["volts"].is_number_float());
  EXPECT_TRUE(running_channel["amps"].is_number_float());

  card(1).on_stop();
  ASSERT_TRUE(pump_until([&] { return settled(1); }));
  // All three differ from the plan's 2.0, 3.1 and 4.0, so the checks below can tell which source
  // the snapshot used: 1.55 can come only from the box, 2.0 only from the finished plan.
  show_settings(1.55, 2.75, 2.5);  // typed, not yet used by any start
  ASSERT_EQ(runtime->set_cell(1, "CELL-2"), std::nullopt);
  const Json stopped = channel(1);
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["off_confirmed"], true);
  EXPECT_EQ(stopped["pending_save"], false);
  EXPECT_EQ(stopped["message"], session(1)->message());
  EXPECT_EQ(stopped["current_set"], 1.55);
  EXPECT_EQ(stopped["cutoff_set"], 2.75);
  EXPECT_EQ(stopped["expected_ah"], 2.5);
  EXPECT_EQ(stopped["cell"], "CELL-2");                                   // the cell put on for the next start
  EXPECT_EQ(stopped["capacity_ah"], session(1)->progress().capacity_ah);  // not rounded
}

// The recorder is shared between the view and the test, so its folder and its last error can still
// be read after the view has closed it.
class SupportViewTest : public StandTest {
 public:
  void open_view(const std::filesystem::path& root) {
    make_stand({true, true});  // every load simulated: the record's mode says so
    open_window();
    recorder = std::make_shared<support::SupportRecorder>(root);
    view = new SupportView(*window, recorder);
    view->timer->stop();  // the test makes every capture after the first itself
  }
  std::filesystem::path image_file() const { return recorder->folder() / support::IMAGE_FILE; }
  // Whether the recorder has written the document of the `sequence`th capture.
  bool written(int sequence) const {
    // The state is null as long as there is no document to read. The sequence must match exactly,
    // so this holds only while the newest document is that capture; a test waits for one capture
    // before it makes the next.
    const Json state = state_in(recorder->folder());
    return !state.is_null() && state["ui_sequence"] == sequence;
  }
  std::string status_text() const { return view->status->text().toStdString(); }

  std::shared_ptr<support::SupportRecorder> recorder;
  SupportView* view = nullptr;  // owned by the window

  // The recorder closes first, while the window and the view it owns still exist; the base then
  // destroys them. The pointer is null if the test failed before open_view made the recorder.
  void TearDown() override {
    if (recorder) recorder->close();
    StandTest::TearDown();
  }
};

TEST_F(SupportViewTest, AddsItsRowBelowTheCardsAndCapturesAtOnceWithAnImage) {
  open_view(folder / "support");
  EXPECT_EQ(view->timer->interval(), 1000);
  EXPECT_EQ(status_text(), "Локальна діагностика: запис");
  EXPECT_EQ(view->status->accessibleName().toStdString(), "Стан запису діагностики");
  EXPECT_EQ(view->button->text().toStdString(), "Відкрити звіт діагностики");
  EXPECT_EQ(view->button->accessibleName().toStdString(), "Відкрити звіт діагностики");
  // layout() returns null when the item is a plain widget, hence the assertion before the row is
  // used.
  auto* last_row = window->rows->itemAt(window->rows->count() - 1)->layout();
  ASSERT_NE(last_row, nullptr);
  EXPECT_EQ(last_row->indexOf(view->status), 0);
  EXPECT_EQ(last_row->indexOf(view->button), last_row->count() - 1);

  EXPECT_EQ(view->ticks(), 1);
  // The document and the image are separate files, and the recorder writes them while the test
  // waits, so both are awaited before either is read.
  ASSERT_TRUE(pump_until([&] { return written(1) && std::filesystem::exists(image_file()); }));
  const QImage image(QString::fromStdString(image_file().string()), "PNG");
  EXPECT_EQ(image.size(), window->size());
  const Json state = state_in(recorder->folder());
  EXPECT_EQ(state["mode"], "simulation");
  EXPECT_EQ(state["channels"].size(), 2u);
}

TEST_F(SupportViewTest, EveryOtherCaptureCarriesTheImage) {
  open_view(folder / "support");
  ASSERT_TRUE(pump_until([&] { return written(1) && std::filesystem::exists(image_file()); }));
  // With the first image deleted, a file found later must come from a later capture. Captures 1
  // and 3 carry an image and capture 2 does not, so the file stays absent after the second and
  // returns after the third.
  std::filesystem::remove(image_file());
  view->capture();
  ASSERT_TRUE(pump_until([&] { return written(2); }));
  EXPECT_FALSE(std::filesystem::exists(image_file()));
  view->capture();
  // The image follows the document within the same pass.
  EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(image_file()); }));
  EXPECT_EQ(view->ticks(), 3);
}

TEST_F(SupportViewTest, AFailedDiskWriteShowsWithItsReasonUntilAWriteSucceeds) {
  const auto root = folder / "support";
  // The temporary stream closes at the end of this statement, so the file is in place before the
  // recorder starts. A folder cannot be created beneath a regular file, whatever the user's
  // rights.
  std::ofstream(root) << "a file where the folder should be";
  open_view(root);
  ASSERT_TRUE(pump_until([&] { return !recorder->last_io_error().empty(); }));
  // The label is refreshed by a capture, not by the failure itself, so one more is needed once the
  // error is known.
  view->capture();
  EXPECT_EQ(status_text(), "Не вдалося записати діагностику");
  EXPECT_EQ(view->status->toolTip().toStdString(), recorder->last_io_error());

  std::filesystem::remove(root);
  view->capture();  // its publish wakes the writer, which now succeeds
  ASSERT_TRUE(pump_until([&] { return recorder->last_io_error().empty(); }));
  // The capture above may have read the old error before the writer got through; this one runs
  // after the error has cleared and brings the label up to date.
  view->capture();
  EXPECT_EQ(status_text(), "Локальна діагностика: запис");
  EXPECT_TRUE(view->status->toolTip().isEmpty());
}

TEST_F(SupportViewTest, TheButtonOpensTheSessionFolder) {
  // Must be in place before the click, or the desktop's own file manager would be asked to open
  // the folder.
  FolderOpener opener;
  open_view(folder / "support");
  view->button->click();
  // Checked straight after the click, with no waiting: Qt calls the handler within openUrl. The
  // assertion also guards the access to the first element below.
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], QUrl::fromLocalFile(QString::fromStdString(recorder->folder().string())));
}

TEST_F(SupportViewTest, CloseCapturesTheStandAsLeftAndClosesTheRecorder) {
  open_view(folder / "support");
  // open_view stopped the timer, so it is started again here; otherwise finding it inactive after
  // close() would prove nothing.
  view->timer->start();
  view->close();
  EXPECT_FALSE(view->timer->isActive());
  // One capture from opening and one from close(). No event loop runs in between, so the restarted
  // timer cannot add a third.
  EXPECT_EQ(view->ticks(), 2);
  // Read without waiting, so close() has to return only after the last document is on disk.
  const Json state = state_in(recorder->folder());
  EXPECT_EQ(state["monitor_running"], false);
  EXPECT_EQ(state["ui_sequence"], 2);
  EXPECT_EQ(state["channels"].size(), 2u);
}

}  // namespace
}  // namespace stand::gui::testing

#include "support_view_test.moc"
