// The command-line tools as a user meets them: the staged programs run as processes, their
// help and usage texts compared with golden files, bad command lines with their exit status
// and first line, and qddriverctl's dump of a fixed driver state.
//
// After an intended change of a text, QD_UPDATE_GOLDEN=1 rewrites the golden files (in the
// source tree) from what the programs print now; review the diff before committing it.
#include "qd_driver_api.h"
#include "qd_driver_connection.h"
#include "qd_driver_test_daemon.h"
#include "qd_plist_file.h"
#include "qd_records.h"
#include "qd_test_env.h"
#include "qd_test_log.h"
#include "qd_test_process.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace {

using qd::test::ProgramRun;

const std::string kCliDir = QD_CLI_DIR;
constexpr const char *kNoDaemon = "/tmp/qd-cli-test-no-such-driver.socket";

// The programs by the names a user types.
std::string program_path(const std::string &name) {
    const std::string stage = qd::test::stage_dir();
    if (name == "Quilldeck Background")
        return stage + "/Library/PreferencePanes/Quilldeck.prefPane/Contents/Resources/Support/"
                       "Quilldeck Background.app/Contents/MacOS/Quilldeck Background";
    if (name == "TavrenholmMouseDriver")
        return QD_DRIVER_DAEMON;
    return stage + "/usr/local/bin/" + name;
}

bool updating_golden() {
    const char *update = std::getenv("QD_UPDATE_GOLDEN");
    return update && *update && std::strcmp(update, "0") != 0;
}

// Compares text with a golden file, or rewrites the file when asked to.
void expect_golden(const std::string &file, const std::string &text) {
    const std::string path = kCliDir + "/golden/" + file;
    if (updating_golden()) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    EXPECT_EQ(text, qd::test::read_file(path))
        << "golden file " << path << " (QD_UPDATE_GOLDEN=1 rewrites it)";
}

// One run, written down as a user would see it in a terminal.
std::string transcript(const std::string &program, const std::vector<std::string> &args,
                       const ProgramRun &run) {
    std::string command = "$ " + program;
    for (const std::string &arg : args)
        command += " " + (arg.empty() ? std::string("''") : arg);
    return command + "\nexit status " + std::to_string(run.status) + "\n--- standard output\n" +
           run.out + "--- standard error\n" + run.err;
}

class CliTools : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing here may find a daemon by accident: help must work without one.
        ::setenv("QD_DRIVER_SOCKET", kNoDaemon, 1);
    }
    qd::test::ScratchRoot scratch_;
};

struct GoldenCase {
    const char *file;
    const char *program;
    std::vector<std::string> args;
};

TEST_F(CliTools, HelpAndUsageTextsMatchTheirGoldenFiles) {
    const GoldenCase cases[] = {
        {"qddriverctl-help.txt", "qddriverctl", {"--help"}},
        {"qddriverctl-no-command.txt", "qddriverctl", {}},
        {"qddriverctl-click-usage.txt", "qddriverctl", {"click", "NoSuchButton"}},
        {"qddriverctl-press-modifier-usage.txt", "qddriverctl", {"press", "1", "Shift+Hyper"}},
        {"qddriverctl-media-usage.txt", "qddriverctl", {"media", "louder"}},
        {"qddriverctl-attach-usage.txt", "qddriverctl", {"attach", "--vendor", "7A3D"}},
        {"qddriverctl-fault-usage.txt", "qddriverctl", {"fault", "sideways"}},
        {"qdsessionctl-help.txt", "qdsessionctl", {"--help"}},
        {"qdsessionctl-console-usage.txt", "qdsessionctl", {"console", "maybe"}},
        {"agent-help.txt", "Quilldeck Background", {"--help"}},
        {"agent-unknown-option.txt", "Quilldeck Background", {"--daemonize"}},
        {"driver-daemon-usage.txt", "TavrenholmMouseDriver", {"--bogus"}},
        {"personagen-usage.txt", "personagen", {"--help"}},
        {"tvxtouch-usage.txt", "tvxtouch", {}},
    };
    for (const GoldenCase &c : cases) {
        SCOPED_TRACE(c.file);
        const ProgramRun run = qd::test::run_program(program_path(c.program), c.args);
        expect_golden(c.file, transcript(c.program, c.args, run));
    }
}

// "help" and "--help" are the same text, and no daemon is needed for either.
TEST_F(CliTools, HelpIsTheSameWhicheverWayItIsAsked) {
    for (const char *program : {"qddriverctl", "qdsessionctl"}) {
        const ProgramRun dashes = qd::test::run_program(program_path(program), {"--help"});
        for (const char *spelling : {"help", "HELP", "-h"}) {
            const ProgramRun run = qd::test::run_program(program_path(program), {spelling});
            EXPECT_EQ(run.status, 0) << program << " " << spelling;
            EXPECT_EQ(run.out, dashes.out) << program << " " << spelling;
            EXPECT_EQ(run.err, "") << program << " " << spelling;
        }
    }
}

TEST_F(CliTools, TheAgentTellsItsVersionAndStartsNothing) {
    const ProgramRun run =
        qd::test::run_program(program_path("Quilldeck Background"), {"--version"}, 10);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("Quilldeck Background ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find_first_of("0123456789"), std::string::npos) << run.out;
}

// Every program a user can start, by the name it calls itself.
std::vector<std::pair<std::string, std::string>> all_programs() {
    std::vector<std::pair<std::string, std::string>> programs;
    std::istringstream list(QD_PROGRAMS);
    for (std::string entry; std::getline(list, entry, '|');) {
        const std::size_t equals = entry.find('=');
        programs.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return programs;
}

// Every file below a folder with its size and time: what a run left changed.
std::map<std::string, std::string> tree_of(const std::string &dir) {
    std::map<std::string, std::string> tree;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        std::error_code ec;
        const auto size = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
        const auto time = entry.last_write_time(ec).time_since_epoch().count();
        tree[entry.path().string()] = std::to_string(size) + "@" + std::to_string(time);
    }
    return tree;
}

// --help and -h describe the program on standard output, --version names the suite's one
// version, and neither needs a peer or does anything else: no session bus, no driver, no
// display, and nothing in the user's or the system's folders changes.
TEST_F(CliTools, EveryProgramAnswersHelpAndVersionAndDoesNothingElse) {
    struct Alone { // no peers for the programs; the test's own environment comes back after
        std::map<std::string, std::optional<std::string>> saved;
        Alone() {
            for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "QT_QPA_PLATFORM"}) {
                const char *value = std::getenv(name);
                saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
                ::unsetenv(name);
            }
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qd-cli-test-bus", 1);
        }
        ~Alone() {
            for (const auto &[name, value] : saved)
                value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    } alone;
    const auto before = tree_of(scratch_.dir());
    for (const auto &[name, path] : all_programs()) {
        SCOPED_TRACE(name);
        const ProgramRun help = qd::test::run_program(path, {"--help"}, 10);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_NE(help.out.find(name), std::string::npos) << help.out;
        EXPECT_GT(std::count(help.out.begin(), help.out.end(), '\n'), 2) << "no description";
        const ProgramRun short_help = qd::test::run_program(path, {"-h"}, 10);
        EXPECT_EQ(short_help.status, 0);
        EXPECT_EQ(short_help.out, help.out);
        const ProgramRun version = qd::test::run_program(path, {"--version"}, 10);
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.err, "");
        EXPECT_EQ(version.out, name + " " + QD_VERSION + "\n");
    }
    EXPECT_EQ(tree_of(scratch_.dir()), before);
}

// ---------------------------------------------------------------------------------------
// Bad command lines

struct BadInput {
    int line = 0;
    std::string program;
    bool with_daemon = false;
    std::vector<std::string> args;
    int status = 0;
    std::string first_line;
};

std::string trim(const std::string &text) {
    const size_t begin = text.find_first_not_of(' ');
    const size_t end = text.find_last_not_of(' ');
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// bad_input.txt: "program | arguments | status | first line"; '#' starts a comment line.
std::vector<BadInput> read_bad_inputs() {
    std::vector<BadInput> rows;
    std::istringstream in(qd::test::read_file(kCliDir + "/bad_input.txt"));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        // The first line of a message may itself hold " | ": only the first three split.
        for (int i = 0; i < 3; ++i) {
            const size_t bar = line.find(" | ");
            if (bar == std::string::npos)
                break;
            fields.push_back(trim(line.substr(0, bar)));
            line = line.substr(bar + 3);
        }
        fields.push_back(trim(line));
        if (fields.size() != 4) {
            ADD_FAILURE() << "bad_input.txt:" << number << ": expected four fields";
            continue;
        }
        BadInput row;
        row.line = number;
        row.program = fields[0];
        const std::string daemon_mark = "@daemon";
        if (row.program.ends_with(daemon_mark)) {
            row.with_daemon = true;
            row.program.resize(row.program.size() - daemon_mark.size());
        }
        std::istringstream words(fields[1] == "(none)" ? std::string() : fields[1]);
        for (std::string word; words >> word;)
            row.args.push_back(word == "''" ? std::string() : word);
        row.status = std::stoi(fields[2]);
        row.first_line = fields[3];
        rows.push_back(row);
    }
    return rows;
}

TEST_F(CliTools, BadCommandLinesAreRefusedWithTheirStatusAndFirstLine) {
    const std::vector<BadInput> rows = read_bad_inputs();
    ASSERT_FALSE(rows.empty());
    ASSERT_TRUE(
        qd::driver::install_test_plugins({qd::driver::HardwareIdentity{0, 0x7A3D, 0x0C41}}));
    std::unique_ptr<qd::driver::TestDriverDaemon> daemon;
    std::unique_ptr<qd::test::LogWatch> log;
    for (const BadInput &row : rows) {
        SCOPED_TRACE("bad_input.txt:" + std::to_string(row.line));
        std::string expected = row.first_line;
        if (row.with_daemon) {
            if (!daemon) {
                daemon = std::make_unique<qd::driver::TestDriverDaemon>();
                ASSERT_TRUE(daemon->running()) << daemon->error();
                log = std::make_unique<qd::test::LogWatch>([&] {
                    std::string text;
                    daemon->control({"log"}, &text);
                    return text;
                });
            }
            log->skip();
            const size_t mark = expected.find("{socket}");
            if (mark != std::string::npos)
                expected.replace(mark, 8, daemon->socket_path());
        }
        const ProgramRun run = qd::test::run_program(program_path(row.program), row.args);
        const std::string &message = run.err.empty() ? run.out : run.err;
        EXPECT_EQ(run.status, row.status) << message;
        const std::vector<std::string> lines = qd::test::split_lines(message);
        EXPECT_EQ(lines.empty() ? std::string() : lines.front(), expected) << message;
        // A usage error never reaches the driver.
        if (row.with_daemon && row.status == 2) {
            EXPECT_TRUE(log->gained({}));
        }
    }
}

// ---------------------------------------------------------------------------------------
// qddriverctl dump

qd_device_descriptor orbit_descriptor() {
    qd_device_descriptor d{};
    std::strcpy(d.product_id, "0C41");
    std::strcpy(d.vendor_id, "7A3D");
    d.unique_id = 4660;
    d.button_count = 4;
    d.has_wheel = 1;
    d.num_presets = 6;
    d.first_preset = QD_BUTTON_PRESET1;
    return d;
}

TEST_F(CliTools, DumpShowsAFixedStateAsItsGoldenFile) {
    ASSERT_TRUE(
        qd::driver::install_test_plugins({qd::driver::HardwareIdentity{0, 0x7A3D, 0x0C41}}));
    qd::driver::TestDriverDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.error();
    auto ctl = [&](std::vector<std::string> args) {
        const ProgramRun run = qd::test::run_program(program_path("qddriverctl"), args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, ""); // a normal run is quiet
        return run.out;
    };

    // What an agent would have sent: a device, a double click, a named preset, a set.
    ASSERT_TRUE(ConnectToDriver());
    const qd_device_descriptor orbit = orbit_descriptor();
    ASSERT_EQ(InitializeDriver(&orbit, 1), 1);
    act_item double_click[] = {act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS),
                               act_item_make(QD_ACT_LEFT_UP, QD_SEQ_PRESS),
                               act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS),
                               act_item_make(QD_ACT_LEFT_UP, QD_SEQ_RELEASE)};
    act_item_link(double_click, 4);
    ASSERT_EQ(SetActionList(0, QD_BUTTON_B4, double_click), 4);
    action_list_info name{};
    std::strcpy(name.name_str, "Double Click");
    name.short_cut = QD_NO_SHORTCUT;
    ASSERT_EQ(SetActionName(0, QD_BUTTON_B4, 0, &name), 1);
    act_item keystroke = act_item_make(QD_ACT_KEYSTROKE, QD_SEQ_PRESS, 12, QD_MOD_CMD);
    act_item_link(&keystroke, 1);
    ASSERT_EQ(SetActionList(QD_MOD_SHIFT, QD_BUTTON_PRESET1 + 1, &keystroke), 1);
    const char url[] = "https://example.com/";
    const int16_t space = AllocateSpace(sizeof url, QD_ALLOC_GLOBAL_SPACE);
    ASSERT_EQ(space, QD_FIRST_GLOBAL_SPACE);
    QDAccessData(space, sizeof url, 0, const_cast<char *>(url), sizeof url);
    accel_settings accel{{1, 2, 3, 4, 5}};
    ASSERT_GT(QDAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, QD_DATA_WRITE, &accel, sizeof accel), 0);
    ASSERT_EQ(CurrentEditApp("Mail", "Mail"), 1);
    act_item right = act_item_make(QD_ACT_RIGHT_DOWN, QD_SEQ_PRESS);
    act_item_link(&right, 1);
    ASSERT_EQ(SetActionList(0, QD_BUTTON_LEFT, &right), 1);
    ASSERT_EQ(CurrentEditApp("", ""), 1);
    DisconnectFromDriver();

    // And what a user did with qddriverctl.
    ctl({"attach", "4660"});
    ctl({"driver-version", "0x0200", "3"});
    ctl({"hscroll"});
    ctl({"capture", "PresetButton2"});
    ctl({"lowbat", "4660", "supply"});
    expect_golden("qddriverctl-dump.xml", ctl({"dump"}));
}

// The driver keeps its clients' texts in the system encoding (Mac OS Roman), whatever they hold;
// the dump is UTF-8 as it declares, and XML a strict parser takes.
TEST_F(CliTools, DumpIsXmlWhateverTheDriversTextsHold) {
    qd::driver::TestDriverDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.error();
    ASSERT_TRUE(ConnectToDriver());
    // "Café" and "Größe <&>" with a tab, a CR and two control characters.
    ASSERT_EQ(CurrentEditApp("Caf\x8E", "Gr\x9A\xA7"
                                        "e <&>\t\r\x01\x1F"),
              1);
    act_item right = act_item_make(QD_ACT_RIGHT_DOWN, QD_SEQ_PRESS);
    act_item_link(&right, 1);
    ASSERT_EQ(SetActionList(0, QD_BUTTON_LEFT, &right), 1);
    action_list_info name{};
    std::strcpy(name.name_str, "\xD2Right\xD3 \xC9");
    name.short_cut = QD_NO_SHORTCUT;
    ASSERT_EQ(SetActionName(0, QD_BUTTON_LEFT, 0, &name), 1);
    DisconnectFromDriver();

    const ProgramRun run = qd::test::run_program(program_path("qddriverctl"), {"dump"});
    ASSERT_EQ(run.status, 0) << run.err;
    QXmlStreamReader xml(QByteArray::fromStdString(run.out));
    while (!xml.atEnd())
        xml.readNext();
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString() << " at line "
                                 << xml.lineNumber() << "\n"
                                 << run.out;

    const auto dump = qd::cf::parse_plist_dictionary(run.out);
    ASSERT_TRUE(dump.ok()) << dump.error().message;
    const auto *sets = dump->find_as<qd::cf::Array>("ApplicationSets");
    ASSERT_TRUE(sets && sets->size() == 2); // the default set and this one
    const auto *set = (*sets)[1].as<qd::cf::Dictionary>();
    EXPECT_EQ(set->find("Label")->as<std::string>(), "Café");
    EXPECT_EQ(set->find("ApplicationName")->as<std::string>(), "Größe <&>\t\u240D\u2401\u241F");
    const auto *responses = set->find_as<qd::cf::Array>("Responses");
    ASSERT_TRUE(responses && responses->size() == 1);
    EXPECT_EQ((*responses)[0].as<qd::cf::Dictionary>()->find("Name")->as<std::string>(),
              "“Right” …");
}

// A driver filled with long pasted texts dumps whole: the reply is many frames' worth.
TEST_F(CliTools, DumpOfAFullDriverIsWhole) {
    qd::driver::TestDriverDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.error();
    ASSERT_TRUE(ConnectToDriver());
    std::vector<std::vector<uint8_t>> texts;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> text(32000);
        for (std::size_t j = 0; j < text.size(); ++j)
            text[j] = static_cast<uint8_t>('a' + (i * 7 + j) % 26);
        const int16_t space = AllocateSpace(int16_t(text.size()), QD_ALLOC_GLOBAL_SPACE);
        ASSERT_GE(space, QD_FIRST_GLOBAL_SPACE);
        QDAccessData(space, int16_t(text.size()), 0, reinterpret_cast<char *>(text.data()),
                     int16_t(text.size()));
        texts.push_back(std::move(text));
    }
    DisconnectFromDriver();

    const ProgramRun run = qd::test::run_program(program_path("qddriverctl"), {"dump"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_GT(run.out.size(), std::size_t(4 * 32000));
    const auto dump = qd::cf::parse_plist_dictionary(run.out);
    ASSERT_TRUE(dump.ok()) << "not a whole property list: ..."
                           << run.out.substr(run.out.size() -
                                             std::min<std::size_t>(80, run.out.size()));
    const auto *spaces = dump.value().find_as<qd::cf::Dictionary>("GlobalDataSpaces");
    ASSERT_NE(spaces, nullptr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto data =
            spaces->find_as<qd::cf::Data>(std::to_string(QD_FIRST_GLOBAL_SPACE + int(i)));
        ASSERT_TRUE(data.has_value()) << "space " << i;
        EXPECT_EQ(*data, texts[i]) << "space " << i;
    }
}

// A daemon started in the background keeps its lines in its log: the terminal that started
// it sees the one line of `start` and nothing of the presses that follow.
TEST_F(CliTools, StartLeavesTheTerminalQuiet) {
    const std::string socket = scratch_.dir() + "/driver.socket";
    const std::string out = scratch_.dir() + "/terminal.out",
                      err = scratch_.dir() + "/terminal.err";
    ::setenv("QD_DRIVER_DAEMON", QD_DRIVER_DAEMON, 1);
    const std::string ctl = program_path("qddriverctl");
    const ProgramRun start = qd::test::run_program(
        "/bin/sh",
        {"-c", "exec \"$0\" --socket \"$1\" start >\"$2\" 2>\"$3\"", ctl, socket, out, err});
    ASSERT_EQ(start.status, 0) << qd::test::read_file(err);
    const ProgramRun click =
        qd::test::run_program(ctl, {"--socket", socket, "click", "LeftButton"});
    EXPECT_EQ(click.status, 0) << click.err;
    const ProgramRun log = qd::test::run_program(ctl, {"--socket", socket, "log"});
    EXPECT_NE(log.out.find("press LeftButton"), std::string::npos) << log.out;
    EXPECT_EQ(qd::test::run_program(ctl, {"--socket", socket, "stop"}).status, 0);

    const std::vector<std::string> said = qd::test::split_lines(qd::test::read_file(out));
    ASSERT_EQ(said.size(), 1u) << qd::test::read_file(out);
    EXPECT_TRUE(said[0].starts_with("TavrenholmMouseDriver running, pid ")) << said[0];
    EXPECT_TRUE(said[0].ends_with(", socket " + socket)) << said[0];
    EXPECT_EQ(qd::test::read_file(err), "");
}

// The lines a click adds to the driver's log are exactly these: an extra or a reordered
// line fails, which a substring search would let through.
TEST_F(CliTools, AClickLogsExactlyItsSteps) {
    qd::driver::TestDriverDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.error();
    qd::test::LogWatch log([&] {
        std::string text;
        daemon.control({"log"}, &text);
        return text;
    });
    const ProgramRun run =
        qd::test::run_program(program_path("qddriverctl"), {"click", "rightbutton", "shift+cmd"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(log.gained({"press RightButton mods=0x9", "no response", "release RightButton"}));
}

} // namespace
