/*
 * Turns finished test runs into candidate cells, and candidates into a pack. A request is checked,
 * the cells that pass its filters are sorted strongest first, and from then on a cell is known by
 * its index in that list: the search gets whole-number capacities and resistances in the same
 * order, and pack_of turns its indices back into candidates. match settles a first arrangement
 * and, when the least spread is asked for, settles a second search from that result; snake_draft
 * reads its deal back unsettled. Figures of blocks and packs are computed from their cells at each
 * call.
 */
#include "stand/packs/matcher.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "stand/packs/band_draft.h"
#include "stand/packs/pack_search.h"

namespace stand::packs {
namespace {

// The search's units (pack_search.h).
constexpr double UNITS_PER_AH = 1e6;
constexpr double UNITS_PER_MOHM = 1e3;

// Rounds to the nearest whole unit, so that equal values compare equal and sums are exact: 2.5 Ah
// becomes 2500000 and 20.4 mΩ becomes 20400.
std::int64_t units(double value, double per_unit) { return std::llround(value * per_unit); }

// The order of the draft and of every tie: strongest first, then lower resistance (unknown last),
// then the cell id, so that the input's order never matters.
bool stronger(const Candidate& a, const Candidate& b) {
  // Capacities are compared in the units the search sees, since band_draft relies on index order
  // being falling capacity. Cells less than a unit apart may tie here and are then ordered by
  // resistance.
  const auto capacity_a = units(a.capacity_ah, UNITS_PER_AH);
  const auto capacity_b = units(b.capacity_ah, UNITS_PER_AH);
  if (capacity_a != capacity_b) return capacity_a > capacity_b;
  // Infinity puts an unknown resistance after every measured one; two unknowns are equal and go on
  // to the cell id.
  const double ir_a = a.ir_mohm.value_or(std::numeric_limits<double>::infinity());
  const double ir_b = b.ir_mohm.value_or(std::numeric_limits<double>::infinity());
  if (ir_a != ir_b) return ir_a < ir_b;
  if (a.cell != b.cell) return a.cell < b.cell;
  return a.run_id < b.run_id;
}

void check_shape(const PackRequest& request) {
  if (request.series < 1) throw PackRefusal(fmt::format("S має бути не менше 1, а задано {}", request.series));
  if (request.parallel < 1) throw PackRefusal(fmt::format("P має бути не менше 1, а задано {}", request.parallel));
  // Widened before multiplying: 100000S100000P is 10^10, which an int cannot hold. Past this check
  // the product fits an int, as eligible and the search's callers need.
  const auto count = static_cast<std::int64_t>(request.series) * request.parallel;
  if (count > MAX_PACK_CELLS) {
    throw PackRefusal(fmt::format("Батарея {}S{}P — це {} елементів, а скласти можна щонайбільше {}: зменшіть S або P",
                                  request.series, request.parallel, count, MAX_PACK_CELLS));
  }
  // Written as a negated >= so that NaN, for which every comparison is false, is refused along
  // with negative numbers.
  if (request.max_ir_spread_mohm && !(*request.max_ir_spread_mohm >= 0.0)) {
    throw PackRefusal("Межа розкиду опору в блоці має бути невідʼємним числом, мОм");
  }
  if (request.grades && request.grades->empty()) throw PackRefusal("Не вибрано жодної групи: виберіть хоча б одну");
}

// The one place where 0 turns into "no limit". An absent value is not equal to 0.0, so it falls
// through and is returned as absent.
std::optional<double> ir_limit_of(const PackRequest& request) {
  if (request.max_ir_spread_mohm == 0.0) return std::nullopt;
  return request.max_ir_spread_mohm;
}

bool grade_fits(const PackRequest& request, const std::string& grade) {
  // An empty reject_grade must switch the exclusion off: compared as it stands, it would shut out
  // the cells that have no grade.
  if (!request.grades) return request.reject_grade.empty() || grade != request.reject_grade;
  return std::find(request.grades->begin(), request.grades->end(), grade) != request.grades->end();
}

// The cells the request lets in, strongest first; a refusal when they are too few.
std::vector<Candidate> eligible(std::span<const Candidate> cells, const PackRequest& request) {
  check_shape(request);
  const bool needs_resistance = ir_limit_of(request).has_value();
  std::vector<Candidate> chosen;
  for (const auto& cell : cells) {
    // Under a limit the band draft reads each cell's resistance without checking that there is
    // one, so cells without it have to be dropped here.
    if (grade_fits(request, cell.grade) && (!needs_resistance || cell.ir_mohm)) chosen.push_back(cell);
  }
  std::sort(chosen.begin(), chosen.end(), stronger);
  const int needed = request.series * request.parallel;
  if (static_cast<int>(chosen.size()) < needed) {
    // Names the filters that were applied, to explain the count in the refusal. The branches
    // mirror grade_fits and have to change with it.
    std::string which;
    if (request.grades) {
      which += fmt::format(" груп {}", fmt::join(*request.grades, ", "));
    } else if (!request.reject_grade.empty()) {
      which += fmt::format(" (без «{}»)", request.reject_grade);
    }
    if (needs_resistance) which += " з виміряним опором";
    throw PackRefusal(
        fmt::format("Для батареї {}S{}P потрібно {} елементів, а придатних{} лише {}: додайте "
                    "протестовані елементи, виберіть більше груп або зменшіть S чи P",
                    request.series, request.parallel, needed, which, chosen.size()));
  }
  return chosen;
}

// `cells` must be the very list, in the same order, that measured_of was given for this search,
// since the search's indices point into it.
Pack pack_of(const std::vector<Candidate>& cells, const search::Search& search, const PackRequest& request) {
  Pack pack{.series = request.series, .parallel = request.parallel};
  for (int b = 0; b < request.series; ++b) {
    Block& block = pack.blocks.emplace_back();
    for (const int cell : search.block(b)) block.cells.push_back(cells[cell]);
    std::sort(block.cells.begin(), block.cells.end(), stronger);
  }
  for (const int cell : search.left_over()) pack.left_over.push_back(cells[cell]);  // strongest first already
  // Strongest block first, as a builder lays them out; equal sums keep the search's order.
  std::stable_sort(pack.blocks.begin(), pack.blocks.end(), [](const Block& a, const Block& b) {
    // Compared in whole units, because sums of doubles carry rounding noise: 0.1 + 0.2 differs
    // from 0.3, yet both round to 300000.
    return units(a.capacity_ah(), UNITS_PER_AH) > units(b.capacity_ah(), UNITS_PER_AH);
  });
  return pack;
}

// One entry per candidate in the same order; skipping or reordering any would break the shared
// index.
std::vector<search::Cell> measured_of(const std::vector<Candidate>& cells) {
  std::vector<search::Cell> measured;
  measured.reserve(cells.size());
  for (const auto& cell : cells) {
    measured.push_back({units(cell.capacity_ah, UNITS_PER_AH),
                        cell.ir_mohm ? std::optional(units(*cell.ir_mohm, UNITS_PER_MOHM)) : std::nullopt});
  }
  return measured;
}

// The blocks to start from: within bands of resistance under a limit, else the snake draft.
std::vector<int> first_arrangement(std::span<const search::Cell> cells, const PackRequest& request,
                                   std::optional<std::int64_t> limit) {
  // Tests whether a limit is present, not its value: a limit of 0 units still holds, and then a
  // block takes only cells whose rounded resistances are equal.
  if (!limit) return search::snake_draft(request.series, request.parallel);
  auto banded = search::band_draft(cells, request.series, request.parallel, *limit);
  // The draft comes back empty only when fewer than S blocks can keep the limit, so the count
  // reported here is always below S. A limit exists only if the request has one, hence the
  // unchecked read of it.
  if (!banded) {
    throw PackRefusal(fmt::format(
        "З розкидом опору в блоці до {:.1f} мОм виходить блоків щонайбільше {}, а потрібно {}: збільште межу, "
        "додайте елементи або виберіть інші групи",
        *request.max_ir_spread_mohm, search::most_blocks_within(cells, request.parallel, *limit), request.series));
  }
  return std::move(*banded);
}

}  // namespace

Candidates candidates_of(std::span<const Run> runs) {
  Candidates found;
  std::map<std::string, const Run*> newest;  // by cell id, so the candidates come out in its order
  for (const auto& run : runs) {
    if (run.outcome != Outcome::DONE) continue;
    if (run.cell.empty()) {
      ++found.runs_without_cell;
      continue;
    }
    // A reference to the map's own slot, null for a cell id met for the first time, so assigning
    // to it updates the map. Runs 3, 9 and 5 of one cell leave 9; a run without an id counts as 0,
    // and of equal ids the first met stays.
    const Run*& kept = newest[run.cell];
    if (!kept || run.id.value_or(0) > kept->id.value_or(0)) kept = &run;
  }
  for (const auto& [cell, run] : newest) {
    found.cells.push_back({.cell = cell,
                           .capacity_ah = run->capacity_ah,
                           .ir_mohm = run->ir_mohm,
                           .grade = run->grade,
                           .run_id = run->id.value_or(0),
                           .sync_id = run->sync_id,
                           .stand = run->stand});
  }
  return found;
}

double Block::capacity_ah() const {
  double sum = 0.0;
  for (const auto& cell : cells) sum += cell.capacity_ah;
  return sum;
}

double Block::ir_spread_mohm() const {
  std::optional<double> low, high;
  for (const auto& cell : cells) {
    if (!cell.ir_mohm) continue;
    // The first measured cell serves as both low and high, which are therefore set together: 20,
    // unknown and 23.5 mΩ give 3.5.
    low = std::min(low.value_or(*cell.ir_mohm), *cell.ir_mohm);
    high = std::max(high.value_or(*cell.ir_mohm), *cell.ir_mohm);
  }
  return low ? *high - *low : 0.0;
}

double Pack::spread_ah() const {
  // Without blocks there is no weakest or strongest to dereference.
  if (blocks.empty()) return 0.0;
  const auto [weakest, strongest] = std::minmax_element(
      blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.capacity_ah() < b.capacity_ah(); });
  return strongest->capacity_ah() - weakest->capacity_ah();
}

double Pack::mean_ah() const {
  if (blocks.empty()) return 0.0;
  double total = 0.0;
  for (const auto& block : blocks) total += block.capacity_ah();
  return total / static_cast<double>(blocks.size());
}

double Pack::weakest_ah() const {
  if (blocks.empty()) return 0.0;
  return std::min_element(blocks.begin(), blocks.end(),
                          [](const Block& a, const Block& b) { return a.capacity_ah() < b.capacity_ah(); })
      ->capacity_ah();
}

// Blocks of 10.0, 9.9 and 9.8 Ah spread 0.2 around a mean of 9.9, about 2.02 %. The test avoids
// dividing by zero for an empty pack or one with no capacity.
double Pack::spread_percent() const { return mean_ah() > 0.0 ? 100.0 * spread_ah() / mean_ah() : 0.0; }

double Pack::max_ir_spread_mohm() const {
  double widest = 0.0;
  for (const auto& block : blocks) widest = std::max(widest, block.ir_spread_mohm());
  return widest;
}

// The request's resistance limit is not passed to the search, but eligible still applies it as a
// filter, so cells without a resistance stay out here too.
Pack snake_draft(std::span<const Candidate> cells, const PackRequest& request) {
  const std::vector<Candidate> chosen = eligible(cells, request);
  const search::Search search(measured_of(chosen), request.series, request.parallel, {},
                              search::snake_draft(request.series, request.parallel));
  return pack_of(chosen, search, request);
}

Pack match(std::span<const Candidate> cells, const PackRequest& request) {
  const std::vector<Candidate> chosen = eligible(cells, request);
  std::vector<search::Cell> measured = measured_of(chosen);
  std::optional<std::int64_t> limit;
  if (const auto mohm = ir_limit_of(request)) limit = units(*mohm, UNITS_PER_MOHM);
  // `measured` is not moved yet: first_arrangement reads it within this same call, and the second
  // search below still needs it.
  search::Search by_rule(measured, request.series, request.parallel, {.ir_limit = limit},
                         first_arrangement(measured, request, limit));
  by_rule.settle_with_shakes(request.seed);
  if (!request.min_spread) return pack_of(chosen, by_rule, request);
  // From the rule's pack on: the least spread is never wider than the rule's, nor weaker at the same spread.
  search::Search balanced(std::move(measured), request.series, request.parallel,
                          {.ir_limit = limit, .keep_weakest = false}, by_rule.places());
  balanced.settle_with_shakes(request.seed);
  return pack_of(chosen, balanced, request);
}

}  // namespace stand::packs
