// A run's grade: given at the end of a run that reached its cutoff, by the plan's grades and the
// capacity and resistance the run itself measured; none for a run that was stopped or failed.

#include <gmock/gmock.h>

#include "discharge/session_fixture.h"

namespace stand {
namespace {

using testing::SessionFixture;

struct GradeCase {
  const char* name;
  double ohms;  // of the simulated cell
  void (*end)(SessionFixture&, DischargeSession&);
  Outcome outcome;
  const char* grade;

  friend void PrintTo(const GradeCase& row, std::ostream* out) { *out << row.name; }
};

class RunGrade : public SessionFixture, public ::testing::WithParamInterface<GradeCase> {};

TEST_P(RunGrade, IsGivenToARunThatReachedItsCutoffOnly) {
  const GradeCase& row = GetParam();
  sim().cell.internal_ohms = row.ohms;
  // Half of a 1 Ah cell: about 0.3 Ah down to the cutoff, some hundred ticks of 10 s at 1 A.
  sim().cell.capacity_ah = 1.0;
  sim().cell.charge_left_ah = 0.5;
  const Plan plan{.current_a = 1.0,
                  .cutoff_v = 2.8,
                  .grading = Grading{{{"A", 0.2, 40.0}, {"B", 0.2, 60.0}, {"C", 0.1, std::nullopt}}, "поза групами"}};
  auto session = started_session(plan);
  row.end(*this, *session);
  ASSERT_TRUE(finished(session->state()));

  const stand::Run stored = *storage->get_run(*session->run()->id);
  EXPECT_EQ(stored.outcome, row.outcome);
  EXPECT_EQ(stored.grade, row.grade);
}

void to_cutoff(SessionFixture& f, DischargeSession& session) {
  for (int i = 0; i < 1000 && !finished(session.state()); ++i) f.tick(session, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Ends, RunGrade,
                         ::testing::Values(GradeCase{"done_low_resistance", 0.035, to_cutoff, Outcome::DONE, "A"},
                                           GradeCase{"done_higher_resistance", 0.055, to_cutoff, Outcome::DONE, "B"},
                                           GradeCase{"done_resistance_beyond_every_limit", 0.090, to_cutoff,
                                                     Outcome::DONE, "C"},
                                           GradeCase{"stopped", 0.035,
                                                     [](SessionFixture& f, DischargeSession& s) {
                                                       f.tick(s);
                                                       s.stop();
                                                     },
                                                     Outcome::STOPPED, ""},
                                           GradeCase{"failed", 0.035,
                                                     [](SessionFixture& f, DischargeSession& s) {
                                                       f.sim().broken = true;
                                                       f.tick(s);
                                                     },
                                                     Outcome::FAILED, ""}));

TEST_F(SessionFixture, ARunThatGaveLessThanEveryGradeGoesIntoTheRejectBox) {
  sim().cell.capacity_ah = 1.0;
  sim().cell.charge_left_ah = 0.5;
  auto session = started_session(
      Plan{.current_a = 1.0, .cutoff_v = 2.8, .grading = Grading{{{"A", 2.0, std::nullopt}}, "на утилізацію"}});
  for (int i = 0; i < 1000 && !finished(session->state()); ++i) tick(*session, std::chrono::seconds(10));
  EXPECT_EQ(storage->get_run(*session->run()->id)->grade, "на утилізацію");
}

}  // namespace
}  // namespace stand
