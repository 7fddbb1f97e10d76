/*
 * Turns a matched pack into its saved form and back, takes cells that saved packs hold out of the
 * candidates, and words the texts about it. Blocks and places count from 1 in the saved form and
 * from 0 in the matcher's; the two conversions carry that shift. LabFirstShelf makes a change on
 * the lab's shelf first and repeats it on the stand's once the lab has taken it, so a failure of
 * the second step becomes a warning, not an exception.
 */
#include "stand/packs/stock.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "stand/packs/pack_text.h"
#include "stand/util/clock.h"

namespace stand::packs {

SavedPack saved_of(const Pack& pack, const PackRequest& request, std::string name, std::string saved_by) {
  SavedPack saved{.name = std::move(name),
                  .series = pack.series,
                  .parallel = pack.parallel,
                  .rule = request.min_spread ? LEAST_SPREAD_RULE : KEEP_WEAKEST_RULE,
                  .saved_by = std::move(saved_by)};
  // An absent limit, zero and a negative one are all saved alike, as no value.
  if (request.max_ir_spread_mohm.value_or(0.0) > 0.0) saved.max_ir_spread_mohm = request.max_ir_spread_mohm;
  for (std::size_t b = 0; b < pack.blocks.size(); ++b) {
    const auto& cells = pack.blocks[b].cells;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      // The first cell of the first block becomes block 1, place 1. Cells go out block by block in
      // place order, which pack_of relies on.
      saved.cells.push_back({.block = static_cast<int>(b) + 1,
                             .place = static_cast<int>(k) + 1,
                             .cell = cells[k].cell,
                             .run_id = cells[k].run_id,
                             .run_sync_id = cells[k].sync_id,
                             .capacity_ah = cells[k].capacity_ah,
                             .ir_mohm = cells[k].ir_mohm,
                             .grade = cells[k].grade,
                             .stand = cells[k].stand});
    }
  }
  return saved;
}

Pack pack_of(const SavedPack& saved) {
  Pack pack{.series = saved.series, .parallel = saved.parallel};
  // A negative series would become a huge size_t, hence the floor of 0.
  pack.blocks.resize(static_cast<std::size_t>(std::max(saved.series, 0)));
  for (const auto& cell : saved.cells) {
    // A cell outside blocks 1 to `series` is dropped: with series 14, block 15 is skipped. `place`
    // is not read, so cells keep the order of the saved list.
    if (cell.block < 1 || cell.block > saved.series) continue;
    pack.blocks[static_cast<std::size_t>(cell.block - 1)].cells.push_back({.cell = cell.cell,
                                                                           .capacity_ah = cell.capacity_ah,
                                                                           .ir_mohm = cell.ir_mohm,
                                                                           .grade = cell.grade,
                                                                           .run_id = cell.run_id,
                                                                           .sync_id = cell.run_sync_id,
                                                                           .stand = cell.stand});
  }
  return pack;
}

void leave_out_packed(Candidates& found, std::span<const SavedPack> packs) {
  std::set<std::string> packed;
  for (const auto& pack : packs) {
    for (const auto& cell : pack.cells) packed.insert(cell.cell);
  }
  const auto kept = std::remove_if(found.cells.begin(), found.cells.end(),
                                   [&packed](const Candidate& cell) { return packed.contains(cell.cell); });
  // Counted before the erase, which invalidates `kept`. Added, not assigned, so repeated calls on
  // the same candidates sum up.
  found.in_packs += static_cast<int>(found.cells.end() - kept);
  found.cells.erase(kept, found.cells.end());
}

std::string packed_text(int in_packs) {
  if (in_packs == 0) return {};
  return fmt::format("Пропущено елементів, що вже в збережених батареях: {}", in_packs);
}

std::string saved_pack_line(const SavedPack& saved) {
  const Pack pack = pack_of(saved);
  return fmt::format("«{}» {}, елементів {}, розкид {:.3f} Аг ({:.2f} %), {}, {}", saved.name,
                     shape_text(saved.series, saved.parallel), saved.cells.size(), pack.spread_ah(),
                     pack.spread_percent(), wall_clock::operator_time(saved.saved_at), saved.saved_by);
}

std::string saved_text(const SavedPack& pack) {
  return fmt::format("Збережено батарею «{}» ({}, елементів {}): ці елементи більше не пропонуються", pack.name,
                     shape_text(pack.series, pack.parallel), pack.cells.size());
}

std::string dissolved_text(const SavedPack& pack) {
  return fmt::format("Батарею «{}» розібрано: елементів повернулося на склад: {}", pack.name, pack.cells.size());
}

LabFirstShelf::LabFirstShelf(std::shared_ptr<PackShelf> lab, std::shared_ptr<PackShelf> stand)
    : _lab(std::move(lab)), _stand(std::move(stand)) {}

template <typename Operation>
void LabFirstShelf::_on_stand(Operation&& operation) {
  // Cleared first, so that the warning tells of this operation alone.
  _warning.clear();
  try {
    operation(*_stand);
  } catch (const std::exception& error) {
    _warning = fmt::format("у лабораторії збережено, а в базі стенда — ні: {}", error.what());
  }
}

SavedPack LabFirstShelf::save_pack(const SavedPack& pack) {
  SavedPack saved = _lab->save_pack(pack);
  // A throw from the lab leaves before this line, so the stand is not asked to save what the lab
  // refused. The caller gets the lab's answer, not the stand's.
  _on_stand([&](PackShelf& stand) { stand.save_pack(pack); });
  return saved;
}

std::optional<SavedPack> LabFirstShelf::dissolve_pack(const std::string& name) {
  auto dissolved = _lab->dissolve_pack(name);
  // When the lab had nothing to dissolve, the stand's copy is left alone too.
  if (dissolved) _on_stand([&](PackShelf& stand) { stand.dissolve_pack(name); });
  return dissolved;
}

std::vector<SavedPack> LabFirstShelf::saved_packs() const { return _lab->saved_packs(); }

}  // namespace stand::packs
