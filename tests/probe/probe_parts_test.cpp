// The probe's pieces in-process: what needs the loader's seam (a missing hidapi), and the exact
// formats of its dumps, explanations, log file and command line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "dump.h"
#include "helpers/temp_dir.h"
#include "options.h"
#include "probe.h"
#include "probe/probe_texts.h"
#include "report.h"
#include "stand/link/hid.h"
#include "stand/util/text.h"

namespace stand::probe {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the whole probe sequence in-process with the library lookup overridden, so the message and
// exit status can be checked whatever is installed on the machine.
TEST(ProbeMainSequence, MissingHidLibraryIsReportedWithStatusTwo) {
  testing::TempDir folder;
  // Holding nullopt, the override makes the loader behave as if no hidapi were found; it has to be
  // alive while run_probe runs.
  const hid::ApiOverride no_library(std::nullopt);
  std::ostringstream console;
  // Starts at a value the test does not expect, so the 2 checked below can only come from
  // run_probe.
  int status = -1;
  {
    // The inner block destroys the report, and so ends its hold on the file, before the log is
    // read back.
    Report report(folder / "probe.txt", console);
    status = run_probe(Options{}, report, std::time(nullptr));
  }
  EXPECT_EQ(status, 2);
  const std::string log = texts::read_text(folder / "probe.txt");
  // The log is compared masked, while the console check below uses the raw text: both outputs must
  // agree byte for byte, even in the parts that change between runs.
  EXPECT_EQ(texts::masked(log), texts::title() +
                                    "Не встановлено бібліотеку hidapi: встановіть пакет libhidapi-hidraw0 "
                                    "(sudo apt install libhidapi-hidraw0)\n" +
                                    texts::done(folder / "probe.txt"));
  EXPECT_EQ(console.str(), log);
}

TEST(HexDump, FollowsTheOffsetHexTextLayout) {
  Telemetry measured;
  // 3.712 V travels as 3712 mV, 0x0e80, low byte first: the 80 0e at offset 8 of the expected
  // dump.
  measured.volts = 3.712;
  const Bytes reply = protocol::measure_reply(measured);
  // Both edges of printable ASCII: space (0x20) and ~ (0x7e) appear as themselves, while 0x1f,
  // 0x7f and 0x80 just outside become dots.
  const Bytes printable{'A', 'b', ' ', '~', 0x7f, 0x1f, 0x80, '0'};
  // One byte more than a row of sixteen, so a second row starts at offset 0010. Its newline byte
  // must show as a dot, or it would break the layout.
  Bytes seventeen(17, 0x41);
  seventeen.back() = 0x0a;
  struct Row {
    const char* name;
    Bytes bytes;
    std::string dump;
  };
  // Rows are joined by newlines with none after the last. A short row is padded three columns per
  // missing byte: eight bytes leave 24 spaces, plus the usual two before the text.
  const Row rows[] = {
      {"MeasurementReplyOfFourLines", reply,
       "  0000  aa 05 01 05 00 00 00 00 80 0e 00 00 00 00 00 00  ................\n"
       "  0010  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
       "  0020  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
       "  0030  00 00 00 00 00 00 00 00 00 00 00 00 00 00 ee ff  ................"},
      {"ShortLineFilledToTheTextColumn", printable,
       "  0000  41 62 20 7e 7f 1f 80 30                          Ab ~...0"},
      {"SeventeenBytesMakeTwoLines", seventeen,
       "  0000  41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41  AAAAAAAAAAAAAAAA\n"
       "  0010  0a                                               ."},
      {"NothingMakesNoLine", Bytes{}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hex_dump(row.bytes), row.dump);
  }
}

TEST(HexDump, RequestShownAsSpacedHex) {
  EXPECT_EQ(hex_spaced(ByteView(protocol::ask_measure()).first(16)), "55 05 01 05 00 00 00 00 ee ff 00 00 00 00 00 00");
}

TEST(Explanation, OnlyForAValidMeasurementReply) {
  Telemetry measured;
  measured.volts = 3.5;
  measured.amps = 2.0;
  measured.watts = 7.0;
  measured.charge_ah = 0.25;
  measured.energy_wh = 0.9;
  // Shown with one decimal, and the expected text is 41.2, not 41.3.
  measured.mos_temp = 41.25;
  measured.load_on = true;
  measured.state = protocol::STATE_LOADING;
  EXPECT_THAT(explanation(protocol::measure_reply(measured)),
              ElementsAre("    розібрано: 3.500 В, 2.000 А, 0.250 Аг, 0.900 Вт·г, навантаження увімкнено",
                          "    потужність 7.00 Вт, стан 0x00a0, температура MOS 41.2"));

  // Ten bytes still hold the header and the voltage at offset 8, but no tail: a readable start is
  // not enough for an explanation.
  Bytes truncated = protocol::measure_reply(measured);
  truncated.resize(10);
  Bytes bad_tail = protocol::measure_reply(measured);
  // Only the final ff of the ee ff tail changes; the rest stays a proper measurement reply.
  bad_tail.back() = 0;
  // The other two are whole messages of the wrong kind: a reply carrying settings, and the request
  // itself, which starts with 55 where a reply starts with aa.
  for (const Bytes& other : {protocol::settings_reply(Settings{.current_a = 1.0, .cutoff_v = 2.8}), truncated, bad_tail,
                             protocol::ask_measure()}) {
    SCOPED_TRACE(strings::hex(other));
    EXPECT_THAT(explanation(other), IsEmpty());
  }
}

TEST(ProbeReport, EveryLineGoesToConsoleAndToTheFileAtOnce) {
  testing::TempDir folder;
  std::ostringstream console;
  Report report(folder / "probe.txt", console);
  report.line("перший");
  report.line();
  // One call may carry several lines: inner newlines are kept and a single one is added at the
  // end.
  report.line("  0000  aa\n  0010  bb");
  // Read while the report is still open: each line is in the file as soon as it is written.
  EXPECT_EQ(texts::read_text(folder / "probe.txt"), "перший\n\n  0000  aa\n  0010  bb\n");
  EXPECT_EQ(console.str(), texts::read_text(folder / "probe.txt"));
}

TEST(ProbeReport, ExistingLogIsReplaced) {
  testing::TempDir folder;
  {
    std::ofstream old(folder / "probe.txt");
    // Longer than the new text on purpose: if the file were overwritten without being truncated,
    // the old tail would remain after the new line.
    old << "старий вміст, довший за новий\n";
  }
  std::ostringstream console;
  Report report(folder / "probe.txt", console);
  report.line("новий");
  EXPECT_EQ(texts::read_text(folder / "probe.txt"), "новий\n");
}

TEST(ProbeCommandLine, ReadsEveryOptionAlsoByPrefix) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int seconds, device;
    bool all, poke;
    std::optional<std::filesystem::path> out;
  };
  // Values starting with a dash, such as -1 and -3, must be read as numbers, not as options; the
  // parser passes negatives on unchanged. The --s=0 row also covers the form with an equals sign.
  const Row rows[] = {
      {"Defaults", {}, 1, 0, false, false, std::nullopt},
      {"FullNames",
       {"--seconds", "5", "--all", "--device", "2", "--poke", "--out", "x.txt"},
       5,
       2,
       true,
       true,
       "x.txt"},
      {"Prefixes", {"--s=0", "--a", "--dev", "-1", "--p", "--o", "журнал.txt"}, 0, -1, true, true, "журнал.txt"},
      {"NegativeSeconds", {"--seconds", "-3"}, -3, 0, false, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ostringstream out, err;
    const auto parsed = parse_command_line(row.args, out, err);
    // Must be an ASSERT: std::get on the wrong alternative would throw, and the parser's error
    // text would be lost.
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << err.str();
    const Options& options = std::get<Options>(parsed);
    EXPECT_EQ(options.seconds, row.seconds);
    EXPECT_EQ(options.device, row.device);
    EXPECT_EQ(options.all, row.all);
    EXPECT_EQ(options.poke, row.poke);
    EXPECT_EQ(options.out, row.out);
    EXPECT_THAT(out.str(), IsEmpty());
    EXPECT_THAT(err.str(), IsEmpty());
  }
}

}  // namespace
}  // namespace stand::probe
