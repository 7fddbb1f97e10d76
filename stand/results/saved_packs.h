#pragma once

// Packs that a lab has built, kept where the runs are: a cell in a saved pack has left stock, so
// that no later match offers it again. Kept in the stand's results database and, when the stand
// has one, in the lab database, whose copy then counts. A pack is never deleted: dissolving it
// stamps it, and its cells return to stock while its record stays.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace stand {

// One cell of a saved pack: where it sits and the run it was matched by.
struct PackedCell {
  int block = 0;  // 1..S, strongest block first
  int place = 0;  // 1..P within the block
  std::string cell;
  std::int64_t run_id = 0;  // in the database the pack was matched from (the lab's number there)
  std::string run_sync_id;  // the run's identity in every database
  double capacity_ah = 0.0;
  std::optional<double> ir_mohm;
  std::string grade;
  std::string stand;  // that tested it

  bool operator==(const PackedCell&) const = default;
};

struct SavedPack {
  std::optional<std::int64_t> id;  // once stored
  std::string name;
  int series = 0;
  int parallel = 0;
  std::string rule;  // a PackRule's code
  std::optional<double> max_ir_spread_mohm;
  std::string saved_by;
  std::string saved_at;           // local time "2024-05-01T14:03:09", given by the database that stores it
  std::vector<PackedCell> cells;  // block after block, place after place
};

// The matcher's rules, as a saved pack names the one it was matched by.
inline constexpr const char* KEEP_WEAKEST_RULE = "keep-weakest";
inline constexpr const char* LEAST_SPREAD_RULE = "least-spread";

// A save that would put a cell into a second pack; `what()` names the cell and the pack holding it.
class CellAlreadyPacked : public std::runtime_error {
 public:
  CellAlreadyPacked(std::string cell, std::string pack);
  const std::string& cell() const { return _cell; }
  const std::string& pack() const { return _pack; }

 private:
  std::string _cell;
  std::string _pack;
};

// A save under the name of a pack that is kept (not dissolved).
class PackNameTaken : public std::runtime_error {
 public:
  explicit PackNameTaken(const std::string& name);
};

// Where saved packs are kept. Every save is whole or nothing: the pack with all its cells, or a
// refusal and no trace of it.
class PackShelf {
 public:
  virtual ~PackShelf() = default;
  // Stores `pack` and returns it with its id and time. CellAlreadyPacked, PackNameTaken, or the
  // database's own failure; std::invalid_argument for a pack without a name or cells.
  virtual SavedPack save_pack(const SavedPack& pack) = 0;
  // Returns the cells of the kept pack of this name to stock; the pack as it was, or none when no
  // kept pack has the name.
  virtual std::optional<SavedPack> dissolve_pack(const std::string& name) = 0;
  // The kept packs, newest first, with their cells.
  virtual std::vector<SavedPack> saved_packs() const = 0;
};

// Refuses a pack that cannot be saved (no name, no cells, a cell twice), before anything is written.
void check_saveable(const SavedPack& pack);

}  // namespace stand
