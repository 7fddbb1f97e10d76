#include "stand/upload/lab_sink.h"

#include <fmt/format.h>

#include "stand/util/logging.h"

namespace stand {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("lab"); }

// Any number that makes no other lock of the lab's: the schema is made by one stand at a time.
constexpr const char* SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(7460210431)";

// Each element of `elements` as the text the server reads.
template <typename Element, typename Text>
std::string array_of(const std::vector<Element>& elements, Text text) {
  std::vector<LabValue> values;
  values.reserve(elements.size());
  for (const Element& element : elements) values.emplace_back(text(element));
  return lab_array(values);
}

// `{}` stands for the quoted table. The conflict targets name the keys, so that a table made
// without them is refused by the server rather than given a second copy of a run.
constexpr const char* INSERT_RUN =
    "INSERT INTO {} (sync_id, database_id, local_id, stand, position, serial, operator, started_at, finished_at, "
    "current_a, cutoff_v, capacity_ah, energy_wh, last_volts, outcome, note, cell, ir_mohm, ir_end_mohm, grade, "
    "expected_ah, start_volts) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, "
    "$18, $19, $20, $21, $22) ON CONFLICT (sync_id) DO NOTHING";
constexpr int RUN_VALUES = 22;
constexpr const char* INSERT_SAMPLES =
    "INSERT INTO {} (run, number, at, volts, amps, ah, wh) SELECT $1, s.* FROM unnest($2::integer[], "
    "$3::timestamp[], $4::float8[], $5::float8[], $6::float8[], $7::float8[]) AS s ON CONFLICT (run, number) DO "
    "NOTHING";
constexpr int SAMPLE_VALUES = 7;

// Why the server refused a run's values, in the operator's words, with the server's after them.
std::string refusal_words(const LabValuesRefused& refusal) {
  const std::string& state = refusal.sqlstate();
  const char* what = "сервер не прийняв його дані";
  if (state == "22007" || state == "22008") what = "час не читається";
  if (state == "22021" || state == "22P05") what = "текст не в кодуванні сервера";
  if (state == "22003") what = "число поза межами";
  if (state.starts_with("23")) what = "запис порушує обмеження таблиці лабораторії";
  return fmt::format("{} (сервер: {})", what, refusal.reason());
}

// Receipts for `write_runs`, which promises all of the runs or a failure.
class AllOrFail : public RunReceipts {
 public:
  void confirmed(std::span<const Run>) override {}
  void refused(const Run&, const std::string& reason) override { throw LabValuesRefused(reason, ""); }
};

}  // namespace

std::vector<std::string> lab_schema_statements(const std::string& schema) {
  return {
      fmt::format("CREATE SCHEMA IF NOT EXISTS {}", schema),
      // The run as its stand stored it, under its worksheet identity; lab_id numbers the runs of
      // every stand for the lab-wide history.
      fmt::format(R"(CREATE TABLE IF NOT EXISTS {}.runs (
  sync_id text PRIMARY KEY,
  lab_id bigint GENERATED ALWAYS AS IDENTITY UNIQUE,
  database_id text NOT NULL,
  local_id bigint NOT NULL,
  stand text NOT NULL,
  position integer NOT NULL,
  serial text NOT NULL,
  operator text NOT NULL,
  started_at timestamp NOT NULL,
  finished_at timestamp,
  current_a double precision NOT NULL,
  cutoff_v double precision NOT NULL,
  capacity_ah double precision NOT NULL,
  energy_wh double precision NOT NULL,
  last_volts double precision NOT NULL,
  outcome text NOT NULL,
  note text NOT NULL,
  cell text NOT NULL,
  ir_mohm double precision,
  ir_end_mohm double precision,
  grade text NOT NULL,
  expected_ah double precision,
  received_at timestamptz NOT NULL DEFAULT now()
))",
                  schema),
      // Came later: a table made by an older stand gets it beside its rows, empty in theirs.
      fmt::format("ALTER TABLE {}.runs ADD COLUMN IF NOT EXISTS start_volts double precision", schema),
      // Numbered in the order taken: stored times have whole seconds, and a stand that polls
      // faster than once a second takes several samples within one.
      fmt::format(R"(CREATE TABLE IF NOT EXISTS {0}.samples (
  run text NOT NULL REFERENCES {0}.runs (sync_id) ON DELETE CASCADE,
  number integer NOT NULL,
  at timestamp NOT NULL,
  volts double precision NOT NULL,
  amps double precision NOT NULL,
  ah double precision NOT NULL,
  wh double precision NOT NULL,
  PRIMARY KEY (run, number)
))",
                  schema),
      fmt::format("CREATE INDEX IF NOT EXISTS runs_started ON {}.runs (started_at)", schema),
      // Finds another stand of the same name at every turn without reading every run.
      fmt::format("CREATE INDEX IF NOT EXISTS runs_stand ON {}.runs (stand, database_id)", schema),
  };
}

LabSink::LabSink(LabDatabase settings, std::filesystem::path password_file, std::shared_ptr<const Storage> storage,
                 std::string stand)
    : _storage(std::move(storage)),
      _stand(std::move(stand)),
      _schema(settings.schema),
      _link(std::move(settings), std::move(password_file)) {}

// Asking costs the server one round trip, so, unlike the worksheet's quota-bound API, the lab
// database is asked on every turn and counts as reachable only while it answers.
bool LabSink::check() {
  _link.drop_if_stale();
  if (!_link.connected()) _prepare();
  _look_for_namesakes();
  return true;
}

// The database identity that every run carries tells two stands of one name apart. Two stands left
// at the default name "1" would otherwise mix in every report of the lab.
void LabSink::_look_for_namesakes() {
  if (_stand.empty()) return;
  const auto found =
      _link.query(fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE stand = $1 AND database_id <> $2)", _runs),
                  {_stand, _storage->database_id()});
  const bool namesake = found.at(0).at(0) == "t";
  if (namesake && _warning.empty()) log()->warn("у лабораторній базі є записи іншого стенда з назвою «{}»", _stand);
  _warning =
      namesake ? fmt::format("у лабораторії вже є інший стенд «{}»; дайте стендам різні назви в налаштуваннях", _stand)
               : "";
}

// A stand whose user may only write into tables the lab made for it never asks to create them.
// Tables made by hand are checked before the first run goes: the server plans both inserts, and
// names a missing column, key or right without writing anything.
void LabSink::_prepare() {
  const std::string schema = _link.identifier(_schema);
  const std::string runs = schema + ".runs";
  const std::string samples = schema + ".samples";
  const auto found = _link.query("SELECT to_regclass($1) IS NOT NULL AND to_regclass($2) IS NOT NULL", {runs, samples});
  if (found.at(0).at(0) != "t") {
    _link.query("BEGIN");
    _link.query(SCHEMA_LOCK);
    for (const std::string& statement : lab_schema_statements(schema)) _link.query(statement);
    _link.query("COMMIT");
  }
  _link.query("EXPLAIN " + fmt::format(fmt::runtime(INSERT_RUN), runs), std::vector<LabValue>(RUN_VALUES));
  _link.query("EXPLAIN " + fmt::format(fmt::runtime(INSERT_SAMPLES), samples), std::vector<LabValue>(SAMPLE_VALUES));
  _runs = runs;
  _samples = samples;
  log()->info("лабораторна база на звʼязку");
}

void LabSink::write_runs(const std::vector<Run>& runs) {
  AllOrFail receipts;
  send(runs, receipts);
}

// One transaction per run: a run the server refuses is rolled back alone, and each committed
// run is reported at once, so that a failure later in the batch never sends it again.
void LabSink::send(const std::vector<Run>& runs, RunReceipts& receipts) {
  if (runs.empty()) return;
  _link.drop_if_stale();
  if (!_link.connected()) _prepare();
  const std::string database_id = _storage->database_id();
  for (const Run& run : runs) {
    // libpq sends texts up to their first NUL byte: such a text would arrive cut short.
    if (auto reason = unsendable_text(run)) {
      receipts.refused(run, *reason);
      continue;
    }
    try {
      _write(run, database_id);
    } catch (const LabValuesRefused& refusal) {
      receipts.refused(run, refusal_words(refusal));
      continue;
    }
    receipts.confirmed(std::span(&run, 1));
  }
  _look_for_namesakes();
}

void LabSink::_write(const Run& run, const std::string& database_id) {
  const std::vector<StoredSample> samples = _storage->samples_of(run.id.value_or(0));
  _link.query("BEGIN");
  _link.query(fmt::format(fmt::runtime(INSERT_RUN), _runs), {run.sync_id,
                                                             database_id,
                                                             std::to_string(run.id.value_or(0)),
                                                             run.stand,
                                                             std::to_string(run.position),
                                                             run.serial,
                                                             run.operator_,
                                                             run.started_at,
                                                             run.finished_at,
                                                             lab_number(run.current_a),
                                                             lab_number(run.cutoff_v),
                                                             lab_number(run.capacity_ah),
                                                             lab_number(run.energy_wh),
                                                             lab_number(run.last_volts),
                                                             std::string(text(run.outcome)),
                                                             run.note,
                                                             run.cell,
                                                             lab_number(run.ir_mohm),
                                                             lab_number(run.ir_end_mohm),
                                                             run.grade,
                                                             lab_number(run.expected_ah),
                                                             lab_number(run.start_volts)});
  if (!samples.empty()) {
    std::vector<int> numbers(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) numbers[i] = static_cast<int>(i) + 1;
    const auto value = [&](double Sample::*field) {
      return array_of(samples, [&](const StoredSample& s) { return lab_number(s.values.*field); });
    };
    _link.query(fmt::format(fmt::runtime(INSERT_SAMPLES), _samples),
                {run.sync_id, array_of(numbers, [](int n) { return std::to_string(n); }),
                 array_of(samples, [](const StoredSample& s) { return s.at; }), value(&Sample::volts),
                 value(&Sample::amps), value(&Sample::ah), value(&Sample::wh)});
  }
  _link.query("COMMIT");
}

}  // namespace stand
