// The worksheet against a local Google: connecting, the reserved-row write, growth, refusals,
// lost replies and the claim of a worksheet by one database.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "fakes/local_server.h"
#include "upload/sheets_fixture.h"

namespace stand {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeGoogle;
using testing::FakeSheet;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::TITLE;

constexpr const char* HEADER_MISMATCH = "шапка аркуша не відповідає формату; виберіть порожній аркуш";
constexpr const char* KEY_ACTION = "; покладіть на місце файла доступу ключ сервісного облікового запису Google";

// The seven titles, "RunID" and the titles of the cell's columns: the header of a new worksheet.
std::vector<std::string> full_header() {
  std::vector<std::string> row(HEADER.begin(), HEADER.end());
  row.emplace_back(ID_TITLE);
  row.insert(row.end(), CELL_HEADER.begin(), CELL_HEADER.end());
  return row;
}

template <typename Error = SheetsError, typename Call>
std::string failure_text(Call&& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no failure of the expected type";
  return "";
}

class GoogleSheetTest : public testing::SheetsFixture {};

TEST_F(GoogleSheetTest, NoRunsReachNoNetwork) {
  make_sheet()->write_runs({});
  EXPECT_EQ(google.counts().token, 0);
  EXPECT_EQ(google.counts().sheets_calls(), 0);
}

TEST_F(GoogleSheetTest, MissingWorksheetIsAddedWithHeaderHiddenIdColumnAndTheDatabasesClaim) {
  make_sheet()->check();
  const FakeSheet sheet = google.sheet(TITLE);
  EXPECT_EQ(sheet.row_count, 1000);
  EXPECT_EQ(sheet.column_count, 12);
  EXPECT_THAT(sheet.row_texts(1), ElementsAreArray(full_header()));
  EXPECT_EQ(sheet.last_used_row(), 1);
  EXPECT_THAT(sheet.hidden_columns, ElementsAre(ID_INDEX));
  EXPECT_THAT(sheet.metadata, ElementsAre(std::pair(std::string(CLAIM_KEY), storage->database_id())));
}

TEST_F(GoogleSheetTest, HeaderOfTheSevenTitlesIsAcceptedAndGetsTheIdTitle) {
  for (const char* in_h : {"", "RunID"}) {
    SCOPED_TRACE(in_h);
    testing::FakeGoogle peer;
    peer.add_sheet(TITLE, 500, 10);
    peer.edit_sheet(TITLE, [&](FakeSheet& sheet) {
      for (std::size_t column = 0; column < HEADER.size(); ++column)
        sheet.set_cell(1, static_cast<std::int64_t>(column), std::string(HEADER[column]));
      sheet.set_cell(1, ID_INDEX, std::string(in_h));
      sheet.set_cell(2, 0, "kept");
    });
    sheet_on(peer, storage)->check();
    const FakeSheet sheet = peer.sheet(TITLE);
    EXPECT_THAT(sheet.row_texts(1), ElementsAreArray(full_header()));
    EXPECT_THAT(sheet.row_texts(2), ElementsAre("kept"));
    EXPECT_EQ(sheet.row_count, 500);
    EXPECT_EQ(sheet.column_count, 12);
    EXPECT_THAT(sheet.hidden_columns, ElementsAre(ID_INDEX));
  }
}

TEST_F(GoogleSheetTest, ForeignHeaderIsRefusedAndNothingIsWritten) {
  std::vector<std::string> changed(HEADER.begin(), HEADER.end());
  changed[2] = "Працівник";
  std::vector<std::string> missing(HEADER.begin(), HEADER.end() - 1);
  std::vector<std::string> other_id(HEADER.begin(), HEADER.end());
  other_id.emplace_back("Примітка");
  std::vector<std::string> other_cell_title = full_header();
  other_cell_title[CELL_INDEX + 1] = "Опір, Ом";
  const std::pair<const char*, std::vector<std::string>> rows[] = {{"title changed", changed},
                                                                   {"title missing", missing},
                                                                   {"other text in H1", other_id},
                                                                   {"other text in J1", other_cell_title},
                                                                   {"data", {"x"}}};
  for (const auto& row : rows) {
    const std::vector<std::string>& header = row.second;
    SCOPED_TRACE(row.first);
    testing::FakeGoogle peer;
    peer.add_sheet(TITLE);
    peer.edit_sheet(TITLE, [&](FakeSheet& sheet) {
      for (std::size_t column = 0; column < header.size(); ++column)
        sheet.set_cell(1, static_cast<std::int64_t>(column), header[column]);
    });
    const FakeSheet before = peer.sheet(TITLE);
    const auto sheet = sheet_on(peer, storage);
    EXPECT_EQ(failure_text<SheetsNeedsOperator>([&] { sheet->write_runs({finished_run()}); }), HEADER_MISMATCH);
    const FakeSheet after = peer.sheet(TITLE);
    EXPECT_EQ(after.cells, before.cells);
    EXPECT_THAT(after.metadata, IsEmpty());
    EXPECT_THAT(after.hidden_columns, IsEmpty());
    EXPECT_EQ(peer.counts().values_update + peer.counts().values_batch_update, 0);
  }
}

TEST_F(GoogleSheetTest, NarrowWorksheetGrowsToTwelveColumnsAndKeepsItsRows) {
  google.add_sheet(TITLE, 300, 5);
  make_sheet()->check();
  const FakeSheet sheet = google.sheet(TITLE);
  EXPECT_EQ(sheet.column_count, 12);
  EXPECT_EQ(sheet.row_count, 300);
  EXPECT_THAT(sheet.row_texts(1), ElementsAreArray(full_header()));
}

TEST_F(GoogleSheetTest, RunsGoIntoRowsAfterTheLastUsedRowAndAfterTheHighestReservation) {
  struct Row {
    const char* name;
    std::int64_t reserved_before;  // a reservation of another run, 0 for none
    std::int64_t first, second;
  };
  for (const Row& row : {Row{"no reservation", 0, 6, 7}, Row{"reservation at 9", 9, 10, 11}}) {
    SCOPED_TRACE(row.name);
    testing::FakeGoogle peer;
    const auto database = std::make_shared<Storage>(dir / (std::string(row.name) + ".db"));
    peer.add_sheet(TITLE, 1000, 8);
    peer.edit_sheet(TITLE, [](FakeSheet& sheet) {
      for (std::size_t column = 0; column < HEADER.size(); ++column)
        sheet.set_cell(1, static_cast<std::int64_t>(column), std::string(HEADER[column]));
      for (std::int64_t r = 2; r <= 5; ++r) sheet.set_cell(r, ID_INDEX, "earlier-" + std::to_string(r));
    });
    const std::string where =
        std::string(FakeGoogle::SPREADSHEET_KEY) + "/" + std::to_string(peer.sheet(TITLE).sheet_id);
    if (row.reserved_before) database->reserve_sheet_row(where, "another-run", row.reserved_before);
    const stand::Run first = database->start_run(stand::Run{.serial = "SN-1"});
    const stand::Run second = database->start_run(stand::Run{.serial = "SN-2"});
    sheet_on(peer, database)->write_runs({first, second});
    const FakeSheet sheet = peer.sheet(TITLE);
    EXPECT_EQ(sheet.cell(row.first, ID_INDEX), first.sync_id);
    EXPECT_EQ(sheet.cell(row.second, ID_INDEX), second.sync_id);
    EXPECT_EQ(sheet.last_used_row(), row.second);
  }
}

TEST_F(GoogleSheetTest, ReservedRowWriteCarriesTheRowAsTextsAndTheCapacityAsANumber) {
  const stand::Run run = finished_run(2.87549);
  make_sheet()->write_runs({run});
  const FakeSheet sheet = google.sheet(TITLE);
  const auto texts = sheet_row(run);
  for (int column = 0; column < 6; ++column) EXPECT_EQ(sheet.cell(2, column), texts[column]) << column;
  EXPECT_EQ(sheet.cell(2, 6), 2.87549);  // a number, not the text "2,875"
  EXPECT_EQ(texts[6], "2,875");
  EXPECT_EQ(sheet.cell(2, ID_INDEX), run.sync_id);
  EXPECT_EQ(google.last_value_input(), "RAW");
}

// A worksheet that an earlier program filled has the seven titles and the hidden id only: it gets
// the cell's titles beside them, and nothing else of it changes. Cells that hold their titles
// already are taken as they are.
TEST_F(GoogleSheetTest, OldHeaderGetsTheCellTitlesAndKeepsItsRows) {
  for (const bool titled_before : {false, true}) {
    SCOPED_TRACE(titled_before ? "titles there already" : "seven titles only");
    testing::FakeGoogle peer;
    peer.add_sheet(TITLE, 1000, ID_INDEX + 1);
    peer.edit_sheet(TITLE, [&](FakeSheet& sheet) {
      for (std::size_t column = 0; column < HEADER.size(); ++column)
        sheet.set_cell(1, static_cast<std::int64_t>(column), std::string(HEADER[column]));
      sheet.set_cell(1, ID_INDEX, std::string(ID_TITLE));
      if (titled_before) sheet.set_cell(1, CELL_INDEX, std::string(CELL_HEADER[0]));
      for (std::int64_t row = 2; row <= 4; ++row) {
        sheet.set_cell(row, 0, "01.01.2024");
        sheet.set_cell(row, 6, 2.5);
        sheet.set_cell(row, ID_INDEX, "earlier-" + std::to_string(row));
      }
    });
    const FakeSheet before = peer.sheet(TITLE);
    sheet_on(peer, storage)->check();
    const FakeSheet after = peer.sheet(TITLE);
    EXPECT_THAT(after.row_texts(1), ElementsAreArray(full_header()));
    for (std::int64_t row = 2; row <= 4; ++row) EXPECT_EQ(after.row_texts(row), before.row_texts(row)) << row;
    EXPECT_EQ(after.cell(2, 6), 2.5);
    EXPECT_EQ(after.column_count, SHEET_COLUMNS);
    EXPECT_EQ(after.row_count, 1000);
    EXPECT_THAT(after.hidden_columns, ElementsAre(ID_INDEX));
  }
}

// The cell's id goes in as it was scanned, whatever it holds, as a text (RAW: a leading "=" is no
// formula); the resistance as a number with one decimal, the starting voltage with three; absent
// values leave their cells empty.
TEST_F(GoogleSheetTest, RunsCarryTheirCellResistanceGroupAndStartingVoltageIntoTheOldAndTheNewWorksheet) {
  const auto cell_run = [&](std::string cell, std::optional<double> ir_mohm, std::string grade) {
    const std::optional<double> start_volts = cell.empty() ? std::nullopt : std::optional(4.1234);
    const stand::Run started = storage->start_run(stand::Run{
        .serial = "SN-7", .started_at = "2024-05-01T11:00:00", .cell = std::move(cell), .start_volts = start_volts});
    storage->finish_run(*started.id, {.capacity_ah = 2.5, .ir_mohm = ir_mohm, .grade = std::move(grade)});
    return *storage->get_run(*started.id);
  };
  const std::string scanned = "=HYPERLINK(\"x\")\t'\x01,\"18650\"\r\n";
  const std::vector<stand::Run> runs = {cell_run(scanned, 35.24, "A"), cell_run("", std::nullopt, "")};
  for (const bool old_sheet : {true, false}) {
    SCOPED_TRACE(old_sheet ? "old worksheet" : "new worksheet");
    testing::FakeGoogle peer;
    const auto database = std::make_shared<Storage>(dir / (old_sheet ? "old.db" : "new.db"));
    if (old_sheet) {
      peer.add_sheet(TITLE, 1000, ID_INDEX + 1);
      peer.edit_sheet(TITLE, [](FakeSheet& sheet) {
        for (std::size_t column = 0; column < HEADER.size(); ++column)
          sheet.set_cell(1, static_cast<std::int64_t>(column), std::string(HEADER[column]));
        sheet.set_cell(2, ID_INDEX, "earlier-2");
      });
    }
    sheet_on(peer, database)->write_runs(runs);
    const FakeSheet sheet = peer.sheet(TITLE);
    const std::int64_t first = old_sheet ? 3 : 2;
    EXPECT_EQ(sheet.cell(first, ID_INDEX), runs[0].sync_id);
    EXPECT_EQ(sheet.cell(first, CELL_INDEX), scanned);
    EXPECT_EQ(sheet.cell(first, CELL_INDEX + 1), 35.2);
    EXPECT_EQ(sheet.cell(first, CELL_INDEX + 2), "A");
    EXPECT_EQ(sheet.cell(first, CELL_INDEX + 3), 4.123);
    EXPECT_EQ(sheet.cell(first + 1, ID_INDEX), runs[1].sync_id);
    EXPECT_EQ(sheet.row_texts(first + 1).size(), static_cast<std::size_t>(CELL_INDEX));  // I to L empty
    EXPECT_THAT(sheet.row_texts(1), ElementsAreArray(full_header()));
    EXPECT_EQ(peer.last_value_input(), "RAW");
  }
}

TEST_F(GoogleSheetTest, WriteOfManyRunsIsOneLookAtTheClaimOneReadAndOneBatch) {
  const auto sheet = make_sheet();
  sheet->check();
  google.reset_counts();
  sheet->write_runs(finished_runs(50));
  const auto counts = google.counts();
  EXPECT_EQ(counts.spreadsheet_get, 1);
  EXPECT_EQ(counts.values_get, 1);
  EXPECT_EQ(counts.values_batch_update, 1);
  EXPECT_EQ(counts.sheets_calls(), 3);
  EXPECT_EQ(google.sheet(TITLE).last_used_row(), 51);
}

TEST_F(GoogleSheetTest, RunWhoseIdStandsInColumnHIsNotWrittenAgain) {
  const stand::Run run = finished_run();
  prepare_sheet(4);
  google.edit_sheet(TITLE, [&](FakeSheet& sheet) { sheet.set_cell(3, ID_INDEX, run.sync_id); });
  const auto sheet = make_sheet();
  sheet->check();
  google.reset_counts();
  sheet->write_runs({run});
  EXPECT_EQ(google.counts().values_batch_update, 0);
  EXPECT_THAT(rows_of(run.sync_id), ElementsAre(3));
}

TEST_F(GoogleSheetTest, RunWhoseEarlierWriteNeverArrivedTakesItsReservedRow) {
  const stand::Run run = finished_run();
  prepare_sheet(2);
  make_sheet()->check();
  storage->reserve_sheet_row(destination(), run.sync_id, 4);
  make_sheet()->write_runs({run});
  EXPECT_THAT(rows_of(run.sync_id), ElementsAre(4));
}

TEST_F(GoogleSheetTest, ReservedRowHoldingOtherDataStopsTheWholeBatch) {
  const stand::Run first = finished_run();
  const stand::Run second = finished_run();
  prepare_sheet(3);
  google.edit_sheet(TITLE, [](FakeSheet& sheet) { sheet.set_cell(3, ID_INDEX, nullptr); });  // A3 stays
  const auto sheet = make_sheet();
  sheet->check();
  storage->reserve_sheet_row(destination(), second.sync_id, 3);
  const FakeSheet before = google.sheet(TITLE);
  google.reset_counts();

  const std::string row_taken =
      "рядок 3 зайнятий іншими даними; очистьте рядок 3 у таблиці або виберіть для бази порожній аркуш";
  EXPECT_EQ(failure_text<SheetsNeedsOperator>([&] { sheet->write_runs({first, second}); }), row_taken);
  EXPECT_EQ(google.sheet(TITLE).cells, before.cells);
  EXPECT_EQ(google.counts().values_batch_update, 0);
  // the failure is the worksheet's own: the connection stays (no header or layout written
  // again), and so does the refusal
  EXPECT_EQ(failure_text([&] { sheet->write_runs({first, second}); }), row_taken);
  EXPECT_EQ(google.counts().values_update + google.counts().batch_update, 0);
}

TEST_F(GoogleSheetTest, WriteBeyondTheLastRowGrowsTheWorksheetByAHundredSpareRows) {
  prepare_sheet(1000, 1000);
  const stand::Run run = finished_run();
  make_sheet()->write_runs({run});
  const FakeSheet sheet = google.sheet(TITLE);
  EXPECT_THAT(rows_of(run.sync_id), ElementsAre(1001));
  EXPECT_EQ(sheet.row_count, 1101);
}

TEST_F(GoogleSheetTest, GrowthStartsFromTheRowCountGoogleHasNowAndNeverShrinks) {
  prepare_sheet(1000, 1000);
  const auto sheet = make_sheet();
  sheet->check();  // sees 1000 rows
  google.edit_sheet(TITLE, [](FakeSheet& grown) {
    // someone added rows since, and wrote far below, beside the columns of the upload
    grown.row_count = 5000;
    grown.column_count = 13;
    grown.set_cell(4500, 12, "kept");
  });
  const stand::Run run = finished_run();
  sheet->write_runs({run});
  const FakeSheet after = google.sheet(TITLE);
  EXPECT_THAT(rows_of(run.sync_id), ElementsAre(1001));
  EXPECT_EQ(after.row_count, 5000);  // not 1101: that would cut row 4500 off
  EXPECT_EQ(after.cell(4500, 12), "kept");
}

TEST_F(GoogleSheetTest, LostReplyIsFoundByItsIdAtTheNextAttempt) {
  const auto runs = finished_runs(3);
  const auto sheet = make_sheet();
  sheet->check();
  google.drop_next_batch_reply();
  EXPECT_THAT(failure_text([&] { sheet->write_runs(runs); }), StartsWith("синхронізація не підтверджена: "));
  google.reset_counts();
  sheet->write_runs(runs);
  EXPECT_EQ(google.counts().values_batch_update, 0);
  for (const stand::Run& run : runs) EXPECT_EQ(rows_of(run.sync_id).size(), 1u) << run.sync_id;
}

TEST_F(GoogleSheetTest, RefusedAccessNamesTheServiceAccount) {
  for (const int status : {403, 404}) {
    SCOPED_TRACE(status);
    google.fail_next(status, 100);
    const std::string text = failure_text<SheetsAccessError>([&] { make_sheet()->check(); });
    EXPECT_EQ(text, std::string("немає прав на таблицю: «Поділитися» → редактор для\n") + FakeGoogle::CLIENT_EMAIL);
  }
}

TEST_F(GoogleSheetTest, RefusalWithoutAReadableEmailNamesTheKeyFile) {
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"no client_email",
       [&] {
         auto document = google.key_document();
         document.erase("client_email");
         std::ofstream(key_file) << document.dump();
       }},
      {"not JSON", [&] { std::ofstream(key_file) << "{not json"; }},
      {"removed", [&] { std::filesystem::remove(key_file); }},
  };
  for (const auto& [name, spoil_key_file] : rows) {
    SCOPED_TRACE(name);
    google.write_key_file(key_file);
    const auto sheet = make_sheet();
    sheet->check();
    spoil_key_file();
    google.fail_next(403, 100);
    EXPECT_EQ(failure_text<SheetsAccessError>([&] { sheet->write_runs({finished_run()}); }),
              "немає прав на таблицю: «Поділитися» → редактор для\nпошти з файла доступу");
    google.fail_next(403, 0);
  }
}

TEST_F(GoogleSheetTest, OtherFailuresSayWhichStepFailedAndDropTheConnection) {
  const auto sheet = make_sheet();
  google.fail_next(500);
  EXPECT_EQ(failure_text([&] { sheet->check(); }),
            "таблиця недоступна: сервер 127.0.0.1 відповів HTTP 500 (Internal error encountered.)");

  sheet->check();
  google.reset_counts();
  google.fail_next(503);
  EXPECT_EQ(failure_text([&] { sheet->write_runs({finished_run()}); }),
            "синхронізація не підтверджена: сервер 127.0.0.1 відповів HTTP 503 (The service is currently "
            "unavailable.)");
  sheet->check();  // connects afresh
  EXPECT_EQ(google.counts().spreadsheet_get, 1);

  google.fail_next(500);
  EXPECT_THAT(failure_text([&] { sheet->append_rows({{"a"}}); }), StartsWith("рядок не записався: "));
}

// An idle stand does not call the service every 30 s: once connected, a check sends nothing and
// says so, which is how the upload line knows how old the last answer is.
TEST_F(GoogleSheetTest, CheckConnectsOnceAndAsksNothingAfterwards) {
  const auto sheet = make_sheet();
  EXPECT_TRUE(sheet->check());
  google.reset_counts();
  google.fail_next(503, 100);
  EXPECT_FALSE(sheet->check());
  EXPECT_EQ(google.counts().sheets_calls() + google.counts().token, 0);
}

// What a person must mend is told apart from what passes by itself.
TEST_F(GoogleSheetTest, SignInRefusalNeedsAPersonAndASignInOutageDoesNot) {
  google.refuse_next_token(400);
  EXPECT_THAT(
      failure_text<SheetsNeedsOperator>([&] { make_sheet()->check(); }),
      ::testing::AllOf(StartsWith("служба входу Google не прийняла ключ із файла доступу"), HasSubstr(KEY_ACTION)));

  google.refuse_next_token(503);
  try {
    make_sheet()->check();
    ADD_FAILURE() << "no failure";
  } catch (const SheetsNeedsOperator& wrong) {
    ADD_FAILURE() << "a passing outage taken for a person's work: " << wrong.what();
  } catch (const SheetsError& outage) {
    EXPECT_STREQ(outage.what(), "таблиця недоступна: служба входу Google не видала доступ (HTTP 503)");
  }
}

TEST_F(GoogleSheetTest, MissingKeyFileOrDatabaseIsRefusedBeforeTheNetwork) {
  std::filesystem::remove(key_file);
  EXPECT_EQ(failure_text<SheetsNeedsOperator>([&] { make_sheet()->check(); }),
            "немає файла доступу " + key_file.string() + KEY_ACTION);
  GoogleSheet without_database(key_file, FakeGoogle::SPREADSHEET_KEY, TITLE, nullptr, {.api_root = google.api_root()});
  EXPECT_EQ(failure_text([&] { without_database.write_runs({finished_run()}); }),
            "немає локальної бази для надійної синхронізації");
  EXPECT_EQ(google.counts().token + google.counts().sheets_calls(), 0);
}

TEST_F(GoogleSheetTest, KeyFileFailuresReachTheOperatorAsFixedTexts) {
  auto document = google.key_document();
  document["private_key"] = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
  std::ofstream(key_file) << document.dump();
  const std::string text = failure_text<SheetsNeedsOperator>([&] { make_sheet()->check(); });
  EXPECT_EQ(text, "у файлі доступу " + key_file.string() + " поле \"private_key\" не містить ключа RSA у форматі PEM" +
                      KEY_ACTION);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("bm90IGEga2V5")));
}

TEST_F(GoogleSheetTest, TokenIsReusedAndARefusedOneRenewedForOneMoreTryAtOnce) {
  const auto sheet = make_sheet();
  sheet->write_runs({finished_run()});
  sheet->write_runs({finished_run()});
  EXPECT_EQ(google.counts().token, 1);

  google.revoke_tokens();
  const stand::Run run = finished_run();
  sheet->write_runs({run});  // no failed write, no wait for the next
  EXPECT_EQ(google.counts().token, 2);
  EXPECT_EQ(rows_of(run.sync_id).size(), 1u);

  // Refused again with the fresh token: one more try only, and the failure says why
  google.fail_next(401, 2);
  const stand::Run refused = finished_run();
  EXPECT_THAT(failure_text([&] { sheet->write_runs({refused}); }), HasSubstr("HTTP 401"));
  EXPECT_EQ(google.counts().token, 3);
  EXPECT_THAT(rows_of(refused.sync_id), IsEmpty());
}

TEST_F(GoogleSheetTest, SpreadsheetAddressIsReadForItsKeyAndNeverRequested) {
  std::atomic<int> requested = 0;
  testing::LocalServer elsewhere;
  elsewhere.server().Get(".*", [&](const httplib::Request&, httplib::Response&) { ++requested; });
  elsewhere.start();
  const std::string address = elsewhere.origin() + "/spreadsheets/d/" + FakeGoogle::SPREADSHEET_KEY + "/edit#gid=0";
  const stand::Run run = finished_run();
  make_sheet(TITLE, nullptr, address)->write_runs({run});
  EXPECT_THAT(rows_of(run.sync_id), ElementsAre(2));
  EXPECT_EQ(requested, 0);
  EXPECT_THAT(failure_text([&] { make_sheet(TITLE, nullptr, "https://example.com/edit")->check(); }),
              StartsWith("у налаштуваннях немає ключа таблиці"));
}

TEST_F(GoogleSheetTest, TitleIsQuotedAndEncodedInEveryRange) {
  const std::string title = "Стенд 2 — l'essai!A1:B2 & 100%";
  const stand::Run run = finished_run();
  const auto sheet = make_sheet(title);
  sheet->write_runs({run});
  sheet->append_rows({{"appended"}});
  const FakeSheet written = google.sheet(title);
  EXPECT_THAT(written.row_texts(1), ElementsAreArray(full_header()));
  EXPECT_EQ(written.cell(2, ID_INDEX), run.sync_id);
  EXPECT_THAT(written.row_texts(3), ElementsAre("appended"));
}

TEST_F(GoogleSheetTest, AppendedRowsFollowTheLastRowAsTypedIn) {
  prepare_sheet(4);
  const auto sheet = make_sheet();
  sheet->append_rows({});
  EXPECT_EQ(google.counts().sheets_calls(), 0);
  sheet->append_rows({{"01.05.2024", "14:03"}, {"02.05.2024", "09:00"}});
  const FakeSheet written = google.sheet(TITLE);
  EXPECT_THAT(written.row_texts(5), ElementsAre("01.05.2024", "14:03"));
  EXPECT_THAT(written.row_texts(6), ElementsAre("02.05.2024", "09:00"));
  EXPECT_EQ(google.last_value_input(), "USER_ENTERED");
}

// Two stands pointed at one worksheet would reserve the same rows, and the later write would
// overwrite the other's result while both marked theirs uploaded.
TEST_F(GoogleSheetTest, WorksheetClaimedByAnotherDatabaseIsRefusedWithNothingWritten) {
  const auto other = std::make_shared<Storage>(dir / "other.db");
  const stand::Run mine = finished_run();
  make_sheet()->write_runs({mine});
  const FakeSheet before = google.sheet(TITLE);
  google.reset_counts();

  const stand::Run theirs = other->start_run(stand::Run{.serial = "SN-9"});
  const std::string text = failure_text<SheetsNeedsOperator>([&] { make_sheet(TITLE, other)->write_runs({theirs}); });
  EXPECT_EQ(text,
            "аркуш «Результати» уже заповнює база результатів іншого стенда; виберіть для цієї бази окремий аркуш");
  EXPECT_EQ(google.sheet(TITLE).cells, before.cells);
  EXPECT_EQ(google.counts().values_update + google.counts().values_batch_update + google.counts().batch_update, 0);
}

TEST_F(GoogleSheetTest, UnclaimedWorksheetIsClaimedOnceAndKeepsItsRows) {
  prepare_sheet(3);
  make_sheet()->check();
  make_sheet()->check();
  const FakeSheet sheet = google.sheet(TITLE);
  EXPECT_THAT(sheet.metadata, ElementsAre(std::pair(std::string(CLAIM_KEY), storage->database_id())));
  EXPECT_EQ(sheet.cell(3, ID_INDEX), "earlier-3");
}

// Another database's claim beside ours, as when two stands claimed the worksheet at the same
// moment: settled before any row is reserved.
TEST_F(GoogleSheetTest, ClaimBesideOursIsSettledBeforeAnyRowIsReserved) {
  const std::string lower(32, '0');
  const std::string higher(32, 'f');
  const auto claim_text = [](const std::string& title) {
    return fmt::format("аркуш «{}» уже заповнює база результатів іншого стенда; виберіть для цієї бази окремий аркуш",
                       title);
  };
  const auto held_back_text = [](const std::string& title) {
    return fmt::format(
        "аркуш «{}» водночас позначила для себе база результатів іншого стенда; запис відкладено до наступної спроби",
        title);
  };
  struct Row {
    std::string title;
    bool wrote_before;
    std::optional<std::string> rival;       // the claim that appears
    bool ours_removed;                      // by hand, in the worksheet
    std::vector<std::string> outcomes;      // of successive writes: "" or the failure
    std::vector<std::string> claims_after;  // "ours" for this database's
  };
  const Row rows[] = {
      {"wrote before", true, lower, false, {""}, {"ours", lower}},
      {"rival lower", false, lower, false, {claim_text("rival lower"), claim_text("rival lower")}, {lower}},
      {"rival higher",
       false,
       higher,
       false,
       {held_back_text("rival higher"), claim_text("rival higher"), claim_text("rival higher")},
       {higher}},
      {"ours removed",
       false,
       std::nullopt,
       true,
       {"синхронізація не підтверджена: з аркуша «ours removed» зникла позначка цієї бази результатів; її буде "
        "поставлено знову",
        ""},
       {"ours"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    const auto database = std::make_shared<Storage>(dir / (row.title + ".db"));
    const auto sheet = make_sheet(row.title, database);
    if (row.wrote_before) {
      sheet->write_runs({finished_run_in(*database)});
    } else {
      sheet->check();
    }
    google.edit_sheet(row.title, [&](FakeSheet& worksheet) {
      if (row.ours_removed) worksheet.metadata.clear();
      if (row.rival) worksheet.metadata.emplace_back(CLAIM_KEY, *row.rival);
    });
    const stand::Run run = finished_run_in(*database);
    std::vector<std::string> outcomes;
    for (std::size_t attempt = 0; attempt < row.outcomes.size(); ++attempt) {
      try {
        sheet->write_runs({run});
        outcomes.emplace_back();
      } catch (const SheetsError& error) {
        outcomes.emplace_back(error.what());
      }
    }
    EXPECT_EQ(outcomes, row.outcomes);
    const bool written = row.outcomes.back().empty();
    EXPECT_EQ(rows_of(run.sync_id, row.title).size(), written ? 1u : 0u);
    EXPECT_EQ(database->has_sheet_rows(destination(row.title)), row.wrote_before || written);
    std::vector<std::string> claims;
    for (const auto& [key, value] : google.sheet(row.title).metadata) {
      if (key == CLAIM_KEY) claims.push_back(value == database->database_id() ? "ours" : value);
    }
    EXPECT_EQ(claims, row.claims_after);
  }
}

}  // namespace
}  // namespace stand
