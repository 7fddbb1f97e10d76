// The results database's saved packs (saved_packs.h).

#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include <map>
#include <set>

#include "stand/results/storage_connection.h"
#include "stand/results/storage_sql.h"

namespace stand {
namespace {

namespace sql = storage_sql;
using namespace storage_detail;

// The extended code tells a clash in a unique index from other broken constraints: two cells at
// the same block and place of one pack break the primary key, which has a code of its own, and so
// don't count here.
bool unique_violated(const SQLite::Exception& error) {
  return error.getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE;
}

// A template because `Storage::Connection` is private and a free function can't name it; the type
// is deduced from the caller's argument. Gives the name of the kept pack that holds the cell, or
// an empty text when none does.
template <typename Connection>
std::string pack_of_cell(Connection& connection, const std::string& cell) {
  auto select = connection.query(sql::PACK_OF_CELL);
  select->bind(1, cell);
  return select->executeStep() ? select->getColumn(0).getString() : std::string();
}

}  // namespace

// The base is built first, so the message is formatted from both texts before they are moved into
// the members.
CellAlreadyPacked::CellAlreadyPacked(std::string cell, std::string pack)
    : std::runtime_error(
          fmt::format("Елемент {} уже в батареї «{}»: розберіть її або складіть батарею без нього", cell, pack)),
      _cell(std::move(cell)),
      _pack(std::move(pack)) {}

PackNameTaken::PackNameTaken(const std::string& name)
    : std::runtime_error(fmt::format("Батарея «{}» уже збережена: дайте цій іншу назву", name)) {}

// Needs no database, so a refusal here leaves nothing to roll back.
void check_saveable(const SavedPack& pack) {
  if (pack.name.empty()) throw std::invalid_argument("Дайте батареї назву");
  if (pack.cells.empty()) throw std::invalid_argument("У батареї немає елементів");
  std::set<std::string> seen;
  for (const auto& cell : pack.cells) {
    if (cell.cell.empty()) throw std::invalid_argument("У батареї є елемент без номера");
    // Without this check a cell listed twice would fail at its second insert, and the operator
    // would be told that it already sits in the very pack being saved.
    if (!seen.insert(cell.cell).second)
      throw std::invalid_argument(fmt::format("Елемент {} стоїть у батареї двічі", cell.cell));
  }
}

// One transaction: the unique indexes refuse a taken name or a packed cell at the insert that
// would break them, and the guard rolls the whole pack back.
SavedPack Storage::save_pack(const SavedPack& pack) {
  check_saveable(pack);
  return under_lock(_lock, _connection, [&](Connection& connection) {
    SavedPack saved = pack;
    // One reading of the clock serves both the local time and its offset, so the two describe the
    // same instant even beside a clock change.
    const auto now = _now();
    saved.saved_at = wall_clock::local_iso(now);
    SQLite::Transaction transaction(connection.db);
    try {
      auto insert = connection.query(sql::INSERT_PACK);
      insert->bind(1, pack.name);
      insert->bind(2, pack.series);
      insert->bind(3, pack.parallel);
      insert->bind(4, pack.rule);
      bind_or_null(insert, 5, pack.max_ir_spread_mohm);
      insert->bind(6, pack.saved_by);
      insert->bind(7, saved.saved_at);
      insert->bind(8, static_cast<std::int64_t>(wall_clock::utc_offset(now).count()));
      insert->exec();
    } catch (const SQLite::Exception& error) {
      // Not an SQLite exception, so it passes through `under_lock` unchanged; the rethrown ones
      // leave as StorageError.
      if (unique_violated(error)) throw PackNameTaken(pack.name);
      throw;
    }
    // Read before the cells go in, because each of their inserts replaces the connection's last
    // row id.
    saved.id = connection.db.getLastInsertRowid();
    for (const PackedCell& cell : pack.cells) {
      try {
        auto insert = connection.query(sql::INSERT_PACK_CELL);
        insert->bind(1, *saved.id);
        insert->bind(2, cell.block);
        insert->bind(3, cell.place);
        insert->bind(4, cell.cell);
        insert->bind(5, cell.run_id);
        insert->bind(6, cell.run_sync_id);
        insert->bind(7, cell.capacity_ah);
        bind_or_null(insert, 8, cell.ir_mohm);
        insert->bind(9, cell.grade);
        insert->bind(10, cell.stand);
        insert->exec();
      } catch (const SQLite::Exception& error) {
        // The failed insert leaves the transaction open, so the holder's name is looked up before
        // the throw rolls everything back.
        if (unique_violated(error)) throw CellAlreadyPacked(cell.cell, pack_of_cell(connection, cell.cell));
        throw;
      }
    }
    transaction.commit();
    return saved;
  });
}

std::optional<SavedPack> Storage::dissolve_pack(const std::string& name) {
  return under_lock(_lock, _connection, [&](Connection& connection) -> std::optional<SavedPack> {
    SQLite::Transaction transaction(connection.db);
    std::optional<SavedPack> dissolved;
    // Reads every kept pack with its cells, so the caller gets back the whole pack as it stood
    // before dissolving. Kept names are unique, so at most one matches.
    for (auto& pack : saved_packs()) {  // the lock is re-entrant
      if (pack.name == name) dissolved = std::move(pack);
    }
    if (!dissolved) return std::nullopt;
    const std::string now = wall_clock::local_iso(_now());
    // Both tables need the stamp, since each unique index looks at its own table's `dissolved_at`:
    // with the pack alone stamped, its name would be free but its cells would still be refused.
    // Both statements take the time first and the pack's id second.
    for (const char* statement : {sql::DISSOLVE_PACK, sql::DISSOLVE_PACK_CELLS}) {
      auto update = connection.query(statement);
      update->bind(1, now);
      update->bind(2, *dissolved->id);
      update->exec();
    }
    transaction.commit();
    return dissolved;
  });
}

std::vector<SavedPack> Storage::saved_packs() const {
  return under_lock(_lock, _connection, [&](Connection& connection) {
    std::vector<SavedPack> packs;
    // Holds positions rather than pointers, because `packs` may move its elements as it grows.
    std::map<std::int64_t, std::size_t> index;  // by id
    {
      auto select = connection.query(sql::KEPT_PACKS);
      while (select->executeStep()) {
        // The size before the push is the position the new pack will take: 0 for the first, 1 for
        // the second.
        index[select->getColumn(0).getInt64()] = packs.size();
        packs.push_back({.id = select->getColumn(0).getInt64(),
                         .name = select->getColumn(1).getString(),
                         .series = select->getColumn(2).getInt(),
                         .parallel = select->getColumn(3).getInt(),
                         .rule = select->getColumn(4).getString(),
                         .max_ir_spread_mohm = optional_number(select->getColumn(5)),
                         .saved_by = select->getColumn(6).getString(),
                         .saved_at = select->getColumn(7).getString()});
      }
    }
    auto select = connection.query(sql::KEPT_PACK_CELLS);
    while (select->executeStep()) {
      const auto found = index.find(select->getColumn(0).getInt64());
      // Outside a transaction the two reads may see different states of the file: a pack saved by
      // another connection between them has cells here but no entry in `index`, and is left out
      // whole.
      if (found == index.end()) continue;
      packs[found->second].cells.push_back({.block = select->getColumn(1).getInt(),
                                            .place = select->getColumn(2).getInt(),
                                            .cell = select->getColumn(3).getString(),
                                            .run_id = select->getColumn(4).getInt64(),
                                            .run_sync_id = select->getColumn(5).getString(),
                                            .capacity_ah = select->getColumn(6).getDouble(),
                                            .ir_mohm = optional_number(select->getColumn(7)),
                                            .grade = select->getColumn(8).getString(),
                                            .stand = select->getColumn(9).getString()});
    }
    return packs;
  });
}

}  // namespace stand
