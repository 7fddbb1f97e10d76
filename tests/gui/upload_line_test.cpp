// The upload line over a real sync worker: a real syncer and results database, and a local Google
// behind the worksheet.

#include <functional>

#include "fakes/fake_google.h"
#include "helpers/log_capture.h"
#include "stand/upload/sheets.h"
#include "stand_fixture.h"

namespace stand::gui::testing {
namespace {

using ::stand::testing::FakeGoogle;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* WORKSHEET = "Результати";
constexpr const char* NO_SPREADSHEET = "таблиця не налаштована; результати зберігаються локально";
constexpr const char* REACHABLE = "таблиця на звʼязку; черга порожня";

class UploadLineTest : public StandTest {
 public:
  void SetUp() override { google.write_key_file(key_file); }

  std::shared_ptr<Syncer> make_syncer() {
    auto sheet = std::make_shared<GoogleSheet>(key_file, FakeGoogle::SPREADSHEET_KEY, WORKSHEET, storage,
                                               SheetsEndpoint{.api_root = google.api_root()});
    return std::make_shared<Syncer>(storage, std::move(sheet));
  }

  // Runs that reached their cutoff, waiting for the upload.
  void finished_runs(int count) {
    for (int i = 0; i < count; ++i) {
      const stand::Run run =
          storage->start_run(stand::Run{.serial = "SN-" + std::to_string(++_serials), .position = 1});
      storage->finish_run(*run.id, {.capacity_ah = 1.5, .outcome = Outcome::DONE});
    }
  }

  std::string line() const { return window->sync_label->text().toStdString(); }
  std::string tooltip() const { return window->sync_label->toolTip().toStdString(); }
  // Red, as the cards show what needs the operator.
  bool line_is_red() const { return window->sync_label->styleSheet().contains(QStringLiteral("#b91c1c")); }
  bool line_reads(const std::string& text) const { return line() == text; }
  // Result rows of the worksheet, the header row left out.
  std::int64_t rows_in_sheet() const {
    return google.has_sheet(WORKSHEET) ? std::max<std::int64_t>(0, google.sheet(WORKSHEET).last_used_row() - 1) : 0;
  }

  // Another stand's database writes into the worksheet first, and so claims it.
  void another_stand_fills_the_worksheet() {
    const auto other = std::make_shared<Storage>(folder / "other-stand.db");
    const stand::Run run = other->start_run(stand::Run{.serial = "SN-OTHER", .position = 1});
    other->finish_run(*run.id, {.capacity_ah = 1.0, .outcome = Outcome::DONE});
    GoogleSheet(key_file, FakeGoogle::SPREADSHEET_KEY, WORKSHEET, other, SheetsEndpoint{.api_root = google.api_root()})
        .write_runs({*other->get_run(*run.id)});
  }

  FakeGoogle google;
  std::filesystem::path key_file = folder / "google.json";

 private:
  int _serials = 0;
};

struct LineCase {
  const char* name;
  bool spreadsheet;
  std::function<void(UploadLineTest&)> arrange;
  std::string line;
  bool error_in_tooltip;  // the tooltip carries the flush's error; otherwise it is empty
  bool red = false;       // the line says what a person must do
};

const std::string REFUSAL =
    std::string("немає прав на таблицю: «Поділитися» → редактор для\n") + FakeGoogle::CLIENT_EMAIL;

const LineCase LINE_CASES[] = {
    {"NoSpreadsheet", false, [](UploadLineTest& t) { t.finished_runs(2); }, NO_SPREADSHEET, false},
    {"RefusalWithRunsLeftShowsTheRefusalItself", true,
     [](UploadLineTest& t) {
       t.finished_runs(3);
       t.google.fail_next(403, 100);
     },
     REFUSAL, true, true},
    {"OtherFailureSaysTheSpreadsheetIsUnreachable", true,
     [](UploadLineTest& t) {
       t.finished_runs(3);
       t.google.fail_next(500, 100);
     },
     "таблиця недоступна; результати в локальній базі", true},
    {"BacklogGoesOutInOnePass", true, [](UploadLineTest& t) { t.finished_runs(120); }, "надіслано: 120; черга порожня",
     false},
    {"SentWithNothingLeft", true, [](UploadLineTest& t) { t.finished_runs(2); }, "надіслано: 2; черга порожня", false},
    {"NothingWaiting", true, [](UploadLineTest&) {}, REACHABLE, false},
    {"WorksheetOfAnotherStandSaysWhatToDoInRed", true,
     [](UploadLineTest& t) {
       t.another_stand_fills_the_worksheet();
       t.finished_runs(1);
     },
     "аркуш «Результати» уже заповнює база результатів іншого стенда; виберіть для цієї бази окремий аркуш", true,
     true},
};

class UploadLineCases : public UploadLineTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(UploadLineCases, LineFollowsTheFirstFlush) {
  const LineCase& row = GetParam();
  make_stand({false});
  row.arrange(*this);
  open_window(row.spreadsheet ? make_syncer() : nullptr);

  ASSERT_TRUE(pump_until([&] { return line_reads(row.line); })) << line();
  EXPECT_EQ(line_is_red(), row.red);
  if (!runtime->sync_worker()) {
    EXPECT_EQ(tooltip(), "");  // left alone
    return;
  }
  const SyncResult result = runtime->sync_worker()->result();
  if (row.error_in_tooltip) {
    EXPECT_FALSE(result.error.empty());
    EXPECT_EQ(tooltip(), result.error);
  } else {
    EXPECT_EQ(tooltip(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(UploadLine, UploadLineCases, ::testing::ValuesIn(LINE_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(UploadLineTest, ReadsSynchronisingFromTheStartUntilTheFirstFlushEnds) {
  make_stand({false});
  google.hang_next();
  open_window(make_syncer());
  EXPECT_EQ(line(), "синхронізація");
  ASSERT_TRUE(google.wait_until_hanging(DEADLINE));
  window->tick();
  EXPECT_EQ(line(), "синхронізація");
  EXPECT_EQ(tooltip(), "");

  google.release();
  ASSERT_TRUE(pump_until([&] { return line_reads(REACHABLE); })) << line();
}

// The service gone: the next run to go out finds out, and the line says so (the line's ageing
// while nothing goes out is the worker's, tested on a test clock).
TEST_F(UploadLineTest, ServiceThatWentAwayIsNoLongerShownReachable) {
  make_stand({false});
  open_window(make_syncer());
  ASSERT_TRUE(pump_until([&] { return line_reads(REACHABLE); })) << line();

  google.fail_next(503, 1000);
  finished_runs(1);
  window->sync_button->click();
  ASSERT_TRUE(pump_until([&] { return line_reads("таблиця недоступна; результати в локальній базі"); })) << line();
  EXPECT_FALSE(line_is_red());  // an outage passes by itself
  EXPECT_THAT(tooltip(), HasSubstr("HTTP 503"));
}

TEST_F(UploadLineTest, SendButtonWakesTheWorkerAndSaysSoUntilTheNextTick) {
  make_stand({false});
  finished_runs(2);
  open_window(make_syncer());
  ASSERT_TRUE(pump_until([&] { return line_reads("надіслано: 2; черга порожня"); })) << line();

  finished_runs(1);
  window->sync_button->click();
  EXPECT_EQ(line(), "синхронізацію заплановано");
  // Well within the worker's own 30 s: only the button can have started this flush.
  ASSERT_TRUE(pump_until([&] { return line_reads("надіслано: 1; черга порожня"); })) << line();
  EXPECT_EQ(rows_in_sheet(), 3);

  window->sync_button->click();
  ASSERT_TRUE(pump_until([&] { return line_reads(REACHABLE); })) << line();
  EXPECT_EQ(rows_in_sheet(), 3);
}

TEST_F(UploadLineTest, AFinishedDischargeIsUploadedAtOnce) {
  make_stand({true});
  sims[0]->cell = Cell{.capacity_ah = 0.05};
  sims[0]->speed = 100.0;  // each 0.1 s poll is 10 s of the cell's life
  slots[0]->position->cutoff_v = 3.5;
  slots[0]->position->expected_ah = 0.05;
  open_window(make_syncer());
  ASSERT_TRUE(pump_until([&] { return line_reads(REACHABLE) && card(1).start_button->isEnabled(); })) << line();

  card(1).start_button->click();
  ASSERT_TRUE(pump_until([&] { return settled(1); }));
  ASSERT_TRUE(pump_until([&] { return line_reads("надіслано: 1; черга порожня"); })) << line();
  const auto run = storage->get_run(*session(1)->run()->id);
  EXPECT_EQ(run->outcome, Outcome::DONE);
  EXPECT_TRUE(run->synced_at.has_value());
  EXPECT_EQ(google.sheet(WORKSHEET).cell(2, ID_INDEX), run->sync_id);
}

TEST_F(UploadLineTest, StoppingTheWorkersClosesTheSyncWorkerAndMayBeRepeated) {
  make_stand({true});
  open_window(make_syncer());
  ASSERT_TRUE(pump_until([&] { return line_reads(REACHABLE); })) << line();

  window->stop_workers();
  EXPECT_FALSE(runtime->sync_worker()->alive());
  EXPECT_FALSE(worker(1).alive());
  window->stop_workers();
  EXPECT_FALSE(runtime->sync_worker()->alive());
}

// A worker thread left to end by itself may finish its discharge after the window and the runtime
// are gone.
TEST_F(UploadLineTest, FinishNoticeStillWorksAfterTheRuntimeIsGone) {
  make_stand({true});
  open_window(make_syncer());
  const auto on_finish = runtime->finish_handler();
  const std::weak_ptr<SyncWorker> sync_worker = runtime->sync_worker();
  window.reset();
  runtime.reset();
  ASSERT_FALSE(sync_worker.expired());  // the notice keeps what it wakes

  ::stand::testing::LogCapture log(spdlog::level::info);
  DischargeSession late(slots[0]->device, Plan{.position = 1}, storage);
  on_finish(late);
  EXPECT_THAT(log.messages(), Contains(HasSubstr("INFO позиція 1: ")));
}

}  // namespace
}  // namespace stand::gui::testing
