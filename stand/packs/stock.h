#pragma once

// Cells leave stock when a matched pack is saved, and return when it is dissolved: the matched
// pack as a saved one and back, the candidates that saved packs leave out, and the shelf of a
// stand that also has the lab database, where the lab's copy counts.

#include <memory>
#include <span>
#include <string>

#include "stand/packs/matcher.h"
#include "stand/results/saved_packs.h"

namespace stand::packs {

// The matched pack as it is saved under `name`, by `saved_by`, with the rule it was matched by.
SavedPack saved_of(const Pack& pack, const PackRequest& request, std::string name, std::string saved_by);
// A saved pack as the matcher's, for its texts and its sheet: its blocks as saved, nothing left over.
Pack pack_of(const SavedPack& saved);
// Takes out of `found` every cell that one of `packs` holds, and counts them in `found.in_packs`.
void leave_out_packed(Candidates& found, std::span<const SavedPack> packs);

// "Пропущено елементів, що вже в збережених батареях: 3"; empty for none.
std::string packed_text(int in_packs);
// "«Б-1» 14S5P, 70 елементів, розкид 0.012 Аг (0.08 %), 16.12.2026 10:03:04, Олена"
std::string saved_pack_line(const SavedPack& pack);
// "Збережено батарею «Б-1» (14S5P, 70 елементів): ці елементи більше не пропонуються"
std::string saved_text(const SavedPack& pack);
// "Батарею «Б-1» розібрано: 70 елементів повернулися на склад"
std::string dissolved_text(const SavedPack& pack);

// The shelf of a stand with the lab database: the lab decides (its refusal is the refusal, its
// packs are the ones listed), and the stand's own database keeps a copy of what the lab took. A
// copy the stand's database could not take leaves the lab's save standing, and says so in
// `warning`.
class LabFirstShelf : public PackShelf {
 public:
  LabFirstShelf(std::shared_ptr<PackShelf> lab, std::shared_ptr<PackShelf> stand);

  SavedPack save_pack(const SavedPack& pack) override;
  std::optional<SavedPack> dissolve_pack(const std::string& name) override;
  std::vector<SavedPack> saved_packs() const override;
  // Why the last save or dissolution reached the lab but not the stand's copy; empty when both.
  const std::string& warning() const { return _warning; }

 private:
  template <typename Operation>
  void _on_stand(Operation&& operation);

  const std::shared_ptr<PackShelf> _lab;
  const std::shared_ptr<PackShelf> _stand;
  std::string _warning;
};

}  // namespace stand::packs
