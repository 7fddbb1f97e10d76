#pragma once

// The lab database's saved packs, the copy that counts when a stand has one: two stands may match
// from the same cells at once, and only the server sees both. A unique index over the kept packs'
// cells refuses the second pack at its insert (not a look beforehand, which both would pass), so
// that of two saves sharing a cell exactly one stands. The tables are made when missing, under
// the lock the upload makes its own under.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stand/config/config.h"
#include "stand/results/saved_packs.h"
#include "stand/upload/lab_link.h"

namespace stand {

class LabPacks : public PackShelf {
 public:
  // Touches neither the network nor the password file before the first call. `stand`: the
  // configuration's name of the stand, kept with each pack it saves.
  LabPacks(LabDatabase settings, std::filesystem::path password_file, std::string stand = {});

  // LabError besides the refusals of PackShelf; the pack's time is the stand's local time now.
  SavedPack save_pack(const SavedPack& pack) override;
  std::optional<SavedPack> dissolve_pack(const std::string& name) override;
  std::vector<SavedPack> saved_packs() const override;

 private:
  void _prepare() const;
  std::vector<SavedPack> _read(const LabValue& name) const;
  std::string _table(const char* name) const;

  const std::string _schema;
  const std::string _stand;
  mutable std::mutex _lock;  // guards _link: one call at a time
  mutable LabLink _link;
};

// The saved packs of the configuration's lab database; null without one.
std::shared_ptr<LabPacks> lab_packs_of(const Config& config);

// The statements that make the lab's pack tables in `schema` (quoted already), in order.
std::vector<std::string> lab_pack_statements(const std::string& schema);

}  // namespace stand
