// personagen as a real program on a throwaway root, plus its hexadecimal reader.
#include "personagen.h"
#include "qd_driver_protocol.h"
#include "qd_driver_test_daemon.h"
#include "qd_paths.h"
#include "qd_plist_file.h"
#include "qd_test_env.h"
#include "qd_test_plists.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qd::cf::Dictionary;
using qd::cf::Number;
using qd::test::read_file;
using qd::test::write_file;

// The starting status lies outside everything run() stores, which is an exit code from 0 to 255,
// or -1 for a child that ended by a signal.
struct ProgramRun {
    int status = -1000; // as the shell sees it
    std::string out, err;
};

// Reads from the descriptor's current position, so the caller has to rewind first. A read error
// ends the loop just as the end of the file does, and the text gathered so far is returned.
std::string slurp_fd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, n);
    return text;
}

// Runs the staged program; as another user (real and effective) when uid is given.
ProgramRun run(std::vector<std::string> args, std::optional<uid_t> uid = std::nullopt) {
    // Another user may not reach the checkout: run a copy it can reach.
    args.insert(args.begin(), uid ? qd::test::reachable_by_everyone(QD_PERSONAGEN_PATH)
                                  : std::string(QD_PERSONAGEN_PATH));
    // mkstemp writes the chosen name over the X's, which is why these are arrays and not pointers
    // to literals. Both names are unlinked at once; the files live on through their descriptors
    // and vanish when the last one is closed.
    char out_name[] = "/tmp/personagen-out.XXXXXX", err_name[] = "/tmp/personagen-err.XXXXXX";
    // With files the child can write any amount before the parent reads. A full pipe would block
    // it while the parent sits in waitpid.
    int out = ::mkstemp(out_name), err = ::mkstemp(err_name);
    ::unlink(out_name);
    ::unlink(err_name);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group. Status 120 keeps this failure apart from 127 for a failed exec and from the
        // statuses the tests expect.
        if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0))
            ::_exit(120);
        // The pointers lead into the strings of args, which is a by-value copy and therefore
        // writable, and which stays alive until execv replaces the process.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ProgramRun r;
    // Only the low eight bits of an exit code reach the parent, so a program that ends with -7
    // shows up here as 249 (256 - 7).
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::lseek(out, 0, SEEK_SET);
    ::lseek(err, 0, SEEK_SET);
    // The child's descriptors 1 and 2 share their file offset with out and err, so its writes left
    // both at the end. Without the rewinds above, these reads would return nothing.
    r.out = slurp_fd(out);
    r.err = slurp_fd(err);
    ::close(out);
    ::close(err);
    return r;
}

// Builds one device file: a Version entry and, beside it, one dictionary under the device's name.
// The body goes in as raw XML without escaping, so callers pass well-formed key and value pairs.
std::string device_file(const std::string &key, const std::string &body,
                        const std::string &version = "2.0.0") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Version</key><string>" +
           version + "</string><key>" + key + "</key><dict>" + body + "</dict></dict></plist>\n";
}

// Each test gets its own root with copies of the three plug-in templates and a database of five
// device files. Only Orbit (USB) and Drift (Bluetooth) are expected to become personalities; the
// other three are there to be passed over.
class Personagen : public ::testing::Test {
protected:
    void SetUp() override {
        // The templates come from the source tree and are only read there. The runs rewrite the
        // copies, so every test starts from the same contents.
        const std::string templates = std::string(QD_SOURCE_DIR) + "/driver/plugins/";
        for (const char *plugin : {"TQDUSBHIDMouse", "TQDUSBMouseAlt", "TQDBluetoothHIDMouse"}) {
            const std::string relative = std::string(plugin) + ".kext/Contents/Info.plist";
            write_file(plugin_path(plugin), read_file(templates + relative));
        }
        // The IDs are hexadecimal text while the interface number is a plain integer. The entries
        // inside Info are expected one level higher in the finished personality.
        add_device("Orbit.plist",
                   device_file("TQDOrbit", "<key>UniqueID</key><integer>4201</integer>"
                                           "<key>VendorID</key><string>7A3D</string>"
                                           "<key>ProductID</key><string>0C41</string>"
                                           "<key>InterfaceNumber</key><integer>1</integer>"
                                           "<key>Info</key><dict><key>MouseReportID</key>"
                                           "<integer>2</integer><key>KeyIdent</key>"
                                           "<string>orbit</string></dict>"));
        // BluetoothIDSource sets this device apart from the USB ones. Its vendor is the same as
        // Orbit's but in lower case, so both spellings have to give 0x7A3D.
        add_device("Drift.plist",
                   device_file("TQDDrift", "<key>VendorID</key><string>7a3d</string>"
                                           "<key>ProductID</key><string>0D41</string>"
                                           "<key>BluetoothIDSource</key><integer>2</integer>"));
        // A vendor of zero: the device is expected in no plug-in, and the verbose test looks for
        // its dump among the skipped ones.
        add_device("Zero.plist", device_file("TQDZero", "<key>VendorID</key><string>0</string>"
                                                        "<key>ProductID</key><string>1</string>"));
        // Its vendor and product are usable, so the version 1.0.0 is what sets it apart from the
        // accepted devices.
        add_device("Old.plist", device_file("TQDOld",
                                            "<key>VendorID</key><string>1234</string>"
                                            "<key>ProductID</key><string>1</string>",
                                            "1.0.0"));
        // One unreadable file must not spoil a run: the default run is still expected to end with
        // status 0 and print nothing on standard output.
        add_device("Broken.plist", "this is not a property list");
    }

    static std::string plugin_path(const std::string &plugin) {
        return qd::cf::system_path("/System/Library/Extensions/TavrenholmMouseDriver.kext/"
                                   "Contents/PlugIns/" +
                                   plugin + ".kext/Contents/Info.plist");
    }
    static void add_device(const std::string &file, const std::string &contents) {
        write_file(personagen_default_dirt_path() + "/Contents/Resources/" + file, contents);
    }
    // Returns a copy because the found list belongs to info, which is gone after the return. An
    // unreadable file is reported and gives an empty dictionary, so the caller's check of the keys
    // fails as well. ASSERT_TRUE is no choice here, as it only works in functions returning void.
    static Dictionary personalities(const std::string &plugin) {
        auto info = qd::cf::read_plist_dictionary(plugin_path(plugin));
        EXPECT_TRUE(info.ok()) << plugin;
        const Dictionary *list = info ? info->find_as<Dictionary>("IOKitPersonalities") : nullptr;
        return list ? *list : Dictionary();
    }
    // A missing key, or one that holds no number, gives -1. A check for 0 therefore also proves
    // that the key is there.
    static int64_t number(const Dictionary &d, const char *key) {
        const Number *n = d.find_as<Number>(key);
        return n ? n->get<int64_t>() : -1;
    }

    qd::test::ScratchRoot root_;
};

// The reader takes at most eight digits and stops at the first character it does not accept:
// "123456789" loses its 9, "12 34" ends at the blank, and "0x047D" ends at the x with only the
// leading 0 read. For "*?" the expected digits A and F equal the low four bits of the two
// characters (0x2A and 0x3F).
TEST(Axtoul, ReadsHexadecimalText) {
    struct Case {
        const char *text;
        unsigned long value;
    };
    const Case cases[] = {
        {"047D", 0x47D},
        {"0x047D", 0},
        {"123456789", 0x12345678},
        {"", 0},
        {"zz", 0},
        {"7a3dQ", 0x7A3D},
        {"ffffffff", 0xFFFFFFFF},
        {"*?", 0xAF},
        {"AbCdEf01", 0xABCDEF01},
        {"12 34", 0x12},
    };
    for (const Case &c : cases)
        EXPECT_EQ(axtoul(c.text), c.value) << '"' << c.text << '"';
}

// The key lists are compared as a whole. That shows in one step that the template's own
// personalities are gone, that the other kind of device stayed out, and that Zero, Old and Broken
// added nothing.
TEST_F(Personagen, DevicesGoOnlyToThePlugInsOfTheirKind) {
    // Without -p or -b all three plug-ins are updated in the one run.
    ProgramRun r = run({});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    for (const char *usb : {"TQDUSBHIDMouse", "TQDUSBMouseAlt"}) {
        SCOPED_TRACE(usb);
        Dictionary list = personalities(usb);
        // This has to be an ASSERT, since the next line dereferences the entry without a check.
        ASSERT_EQ(list.keys(), std::vector<std::string>{"TQDOrbit"});
        const Dictionary &orbit = *list.find_as<Dictionary>("TQDOrbit");
        EXPECT_EQ(number(orbit, "idVendor"), 0x7A3D);
        EXPECT_EQ(number(orbit, "idProduct"), 0x0C41);
        EXPECT_EQ(number(orbit, "bInterfaceNumber"), 1);
        // Orbit's file has neither SpecialKeys nor KeyboardID, yet both must be present with 0.
        // KeyBehavior, equally absent from the file, must stay out.
        EXPECT_EQ(number(orbit, "SpecialKeys"), 0);
        EXPECT_EQ(number(orbit, "KeyboardID"), 0);
        EXPECT_EQ(number(orbit, "MouseReportID"), 2);
        EXPECT_EQ(*orbit.find_as<std::string>("KeyIdent"), "orbit");
        EXPECT_FALSE(orbit.contains("KeyBehavior"));
        // Everything else comes from the template.
        EXPECT_EQ(*orbit.find_as<std::string>("IOClass"),
                  std::string("com_tavrenholm_quilldeck_iokit_") + usb);
    }
    Dictionary bluetooth = personalities("TQDBluetoothHIDMouse");
    ASSERT_EQ(bluetooth.keys(), std::vector<std::string>{"TQDDrift"});
    const Dictionary &drift = *bluetooth.find_as<Dictionary>("TQDDrift");
    // The source's BluetoothIDSource appears under the name VendorIDSource, and the IDs use other
    // key names than in the USB plug-ins.
    EXPECT_EQ(number(drift, "VendorIDSource"), 2);
    EXPECT_EQ(number(drift, "VendorID"), 0x7A3D);
    EXPECT_EQ(number(drift, "ProductID"), 0x0D41);
    EXPECT_FALSE(drift.contains("idVendor"));
    // The rest of the file is kept.
    auto info = qd::cf::read_plist_dictionary(plugin_path("TQDBluetoothHIDMouse"));
    EXPECT_EQ(*info->find_as<std::string>("CFBundleIdentifier"),
              "com.tavrenholm.quilldeck.iokit.TQDBluetoothHIDMouse");
}

TEST_F(Personagen, VerboseLogsAndDumps) {
    ProgramRun r = run({"-v", "-p", plugin_path("TQDUSBHIDMouse")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The log shows the IDs in decimal: 0x7A3D is 31293 and 0x0C41 is 3137.
    EXPECT_NE(r.err.find("Adding USB personality for TQDOrbit - VendorID=31293, ProductID=3137, "
                         "InterfaceNumber=1, SpecialKeys=0, KeyboardID=0"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Not adding personality for current dictionary:"), std::string::npos);
    // The bracket before the name closes the log prefix, which has the form "( 1/ 1)" as in the
    // "Writing New plist" line. Only a line that begins with the device's name right after the
    // prefix matches.
    EXPECT_NE(r.err.find(")TQDDrift "), std::string::npos) << r.err; // the skipped device's dump
    EXPECT_NE(r.err.find(")TQDZero "), std::string::npos);
    EXPECT_NE(r.err.find("( 1/ 1)TQDPersonagen - Writing New plist: "), std::string::npos);
    // The "Adding USB personality" line writes VendorID=, so this key has to come from a dumped
    // dictionary.
    EXPECT_NE(r.err.find("idVendor"), std::string::npos);

    // Here -v follows the path option; its position makes no difference.
    r = run({"-b", plugin_path("TQDBluetoothHIDMouse"), "-v"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Adding Bluetooth personality for TQDDrift - BluetoothIDSource=2, "
                         "VendorID=31293, ProductID=3393"),
              std::string::npos)
        << r.err;
}

// The later option decides both the file and the kind of device. The -p file stays as it was, byte
// for byte. An argument of the form -psn_0_4711, the process serial number macOS can hand to a
// launched program, is accepted, whereas -dfoo counts as unknown.
TEST_F(Personagen, LastOfPAndBCounts) {
    const std::string usb_before = read_file(plugin_path("TQDUSBHIDMouse"));
    const std::string copy = root_.dir() + "/bt/Info.plist";
    write_file(copy, usb_before); // a USB template, updated as Bluetooth
    ProgramRun r = run({"-p", plugin_path("TQDUSBHIDMouse"), "-b", copy, "-psn_0_4711"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(plugin_path("TQDUSBHIDMouse")), usb_before);
    auto info = qd::cf::read_plist_dictionary(copy);
    ASSERT_TRUE(info.ok());
    const Dictionary &list = *info->find_as<Dictionary>("IOKitPersonalities");
    // Drift alone is listed although the template is a USB one: the option picks the devices, not
    // the contents of the file.
    ASSERT_EQ(list.keys(), std::vector<std::string>{"TQDDrift"});
    EXPECT_EQ(number(*list.find_as<Dictionary>("TQDDrift"), "VendorIDSource"), 2);
}

// execv passes the tilde on literally, as no shell is involved, so the program itself has to
// expand it.
TEST_F(Personagen, TildeInPathsIsTheHomeFolder) {
    const std::string usb = read_file(plugin_path("TQDUSBHIDMouse"));
    write_file(root_.home() + "/kext/Info.plist", usb);
    // The database is moved, not copied. The default location is then empty, and only an expanded
    // -d path can lead to a successful run.
    fs::rename(personagen_default_dirt_path(), root_.home() + "/QDDevices.qddev");
    ProgramRun r = run({"-d", "~/QDDevices.qddev", "-p", "~/kext/Info.plist"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(root_.home() + "/kext/Info.plist"), usb);
}

TEST_F(Personagen, FailuresEndWithTheirStatusAndLeaveTheFile) {
    // A readable property list whose IOKitPersonalities is empty, so there is no first personality
    // to copy the remaining fields from.
    write_file(root_.dir() + "/empty/Info.plist",
               "<plist version=\"1.0\"><dict><key>IOKitPersonalities</key><dict/>"
               "<key>CFBundleName</key><string>X</string></dict></plist>");
    const std::string empty_before = read_file(root_.dir() + "/empty/Info.plist");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *logged; // part of the logged line, or null
    };
    // The statuses are -2, -3 and -4 in eight bits. A tilde with an unknown user cannot be
    // expanded, and the message shows the path as it was typed.
    const Case cases[] = {
        {{"-d", root_.dir() + "/nowhere"}, 254, "Unable to load DIRT property lists at "},
        {{"-d", "~no-such-user-here/QDDevices.qddev"},
         254,
         "Unable to load DIRT property lists at ~no-such-user-here/QDDevices.qddev"},
        {{"-p", root_.dir() + "/missing/Info.plist"}, 253, "Unable to load driver Info.plist at "},
        {{"-b", root_.dir() + "/empty/Info.plist"}, 252, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.logged) {
            EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(read_file(root_.dir() + "/empty/Info.plist"), empty_before);
}

// Files nesting containers 20,000 deep, as a driver plug-in's Info.plist or a device of the
// database: personagen ends as for any corrupt file, with the same status and message.
TEST_F(Personagen, DeeplyNestedFilesEndAsCorruptOnesDo) {
    const std::string plugin = root_.dir() + "/deep/Info.plist";
    const auto outcome = [&](const std::vector<std::string> &args) {
        const ProgramRun r = run(args);
        return std::to_string(r.status) + "\n" + r.out + r.err;
    };
    write_file(plugin, "this is not a property list");
    const std::string corrupt = outcome({"-p", plugin});
    ASSERT_NE(corrupt.find("Unable to load driver Info.plist at "), std::string::npos) << corrupt;
    for (const std::string &deep : {qd::test::nested_xml(20000), qd::test::nested_xml(20000, true),
                                    qd::test::nested_binary(20000)}) {
        write_file(plugin, deep);
        EXPECT_EQ(outcome({"-p", plugin}), corrupt);
    }

    const std::string usb_before = read_file(plugin_path("TQDUSBHIDMouse"));
    const std::string broken = outcome({"-p", plugin_path("TQDUSBHIDMouse")});
    const std::string written = read_file(plugin_path("TQDUSBHIDMouse"));
    for (const std::string &deep : {qd::test::nested_xml(20000), qd::test::nested_binary(20000)}) {
        write_file(plugin_path("TQDUSBHIDMouse"), usb_before);
        add_device("Broken.plist", deep);
        EXPECT_EQ(outcome({"-p", plugin_path("TQDUSBHIDMouse")}), broken);
        EXPECT_EQ(read_file(plugin_path("TQDUSBHIDMouse")), written);
    }
}

// Without the right to write the plug-ins the run stops at the first one.
TEST_F(Personagen, ReadOnlyPlugInsEndWithMinus7AtTheFirst) {
    // Filled in the same order as the loop that compares at the end, which walks it with a plain
    // index.
    std::vector<std::string> before;
    for (const char *p : {"TQDUSBHIDMouse", "TQDUSBMouseAlt", "TQDBluetoothHIDMouse"})
        before.push_back(read_file(plugin_path(p)));
    // Stays empty for an ordinary user; run() then keeps the current user, and the folder
    // permissions have to be put back at the end.
    std::optional<uid_t> as;
    if (::geteuid() == 0) {
        // Root writes anything: run as nobody, who may read the tree but not write it.
        as = 65534;
        fs::permissions(root_.dir(), fs::perms(0755)); // the scratch folder is private
        // Folders need the execute bit to be passed through, files only the read bit. Nobody but
        // the owner may write, and the owner is not the user the program runs as.
        for (const auto &entry : fs::recursive_directory_iterator(root_.root()))
            fs::permissions(entry.path(), fs::perms(entry.is_directory() ? 0755 : 0644));
    } else {
        // Without write permission on the folder no entry can be created, renamed or removed in
        // it. The permission bits of the files themselves are left alone.
        for (const char *p : {"TQDUSBHIDMouse", "TQDUSBMouseAlt", "TQDBluetoothHIDMouse"})
            fs::permissions(fs::path(plugin_path(p)).parent_path(), fs::perms(0555));
    }
    ProgramRun r = run({}, as);
    // -7 in eight bits.
    EXPECT_EQ(r.status, 249) << r.err;
    EXPECT_NE(r.err.find("Unable to write plist file at " + plugin_path("TQDUSBHIDMouse") +
                         ".  Not running as root, perhaps?"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("TQDUSBMouseAlt"), std::string::npos) << "went on after the failure";
    int i = 0;
    for (const char *p : {"TQDUSBHIDMouse", "TQDUSBMouseAlt", "TQDBluetoothHIDMouse"})
        EXPECT_EQ(read_file(plugin_path(p)), before[i++]) << p;
    // Removing the files later needs write permission on their folders. The checks above are all
    // EXPECTs, which do not leave the test, so this is reached even after a failure.
    if (!as)
        for (const char *p : {"TQDUSBHIDMouse", "TQDUSBMouseAlt", "TQDBluetoothHIDMouse"})
            fs::permissions(fs::path(plugin_path(p)).parent_path(), fs::perms(0755));
}

// One element per printed line, without its newline. Where no comma stands between two literals
// they form a single line, as with "fields " and "are", so a comma added or lost shifts every
// later line of the comparison.
const std::vector<std::string> kUsageLines = {
    "personagen [-d <dirt path>] [-p <plist path>] [-v]",
    "    -d <dirt path>      - Specifies the path to the QDDevices.qddev bundle",
    "                          (Defaults to installed QDDevices.qddev)",
    "    -p <plist path>     - Specifies the path to a USB Kext Info.plist file",
    "    -b <plist path>     - Specifies the path to a Bluetooth Kext Info.plist file",
    "    -v                  - Display verbose details on the program execution",
    "",
    "This program reads an QDDevices.qddev DIRT bundle and uses the VID/PID pairs listed in",
    "the bundle to modify the Info.plist of one of the two USB based kexts or the Bluetooth",
    "based kext in the Quilldeck driver.  The IOKitPersonalities dictionary in that Info.plist "
    "file",
    "is completely replaced with a list of personalities, one for each USB or Bluetooth VID/PID "
    "pair",
    "in the DIRT bundle.",
    "",
    "For USB kexts, the idVendor and idProduct fields in each entry of the new personalities list "
    "is",
    "filled in with the VID and PID from the DIRT bundle, but the remaining fields in each "
    "personality",
    "are copied from the first personality in the original IOKitPersonalities dictionary which has "
    "been",
    "replaced.  For Bluetooth kexts, the tqdBluetoothIDSource, tqdVendorID, and tqdProductID "
    "fields "
    "are",
    "filled in from the DIRT bundle and the remaining fields are copied.",
    "",
    "The result in both cases is then written back out over the old Info.plist file in place.",
    "",
    "Note that in order for the writing to work, the calling program MUST have permissions to",
    "write the Info.plist file.  For the default settings, which change the kexts in the system",
    "folders, this means the program must be run as root.",
    "",
    "Only one of the -p or -b flags may be specified at a time.  If neither one is specified, then",
    "all three of our current USB and Bluetooth kexts installed in the System folder are updated.",
};

TEST_F(Personagen, BadCommandLinesPrintTheErrorAndTheUsage) {
    const std::string usb_before = read_file(plugin_path("TQDUSBHIDMouse"));
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // A value has to be an argument of its own, which makes "-dfoo" unknown. In the last case -d
    // has its value, so the complaint is about -b.
    const Case cases[] = {
        {{"-x"}, "personagen - unknown argument: -x"},
        {{"-dfoo"}, "personagen - unknown argument: -dfoo"},
        {{"-v", "extra"}, "personagen - unknown argument: extra"},
        {{"-d"}, "personagen - missing DIRT path"},
        {{"-p"}, "personagen - missing Info.plist path"},
        {{"-d", "x", "-b"}, "personagen - missing Info.plist path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.first_line);
        ProgramRun r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "");
        std::istringstream out(r.out);
        std::vector<std::string> lines;
        // getline drops the newline and gives no extra element after the last one, so the final
        // newline is checked separately below.
        for (std::string line; std::getline(out, line);)
            lines.push_back(line);
        // An ASSERT, because the loop below indexes lines up to this size.
        ASSERT_EQ(lines.size(), kUsageLines.size() + 1) << r.out;
        EXPECT_EQ(lines[0], c.first_line);
        for (size_t i = 0; i < kUsageLines.size(); ++i)
            EXPECT_EQ(lines[i + 1], kUsageLines[i]) << "usage line " << i + 1;
        EXPECT_EQ(r.out.back(), '\n');
    }
    EXPECT_EQ(read_file(plugin_path("TQDUSBHIDMouse")), usb_before);
}

// The whole road: a device the database gains is driven once personagen ran.
TEST_F(Personagen, DatabaseChangeMakesTheDriverAcceptTheDevice) {
    // The daemon is local to the lambda and ends with it, so no attach can profit from a device or
    // personality that an earlier daemon knew.
    auto attach = [](const std::vector<std::string> &ids) {
        qd::driver::TestDriverDaemon daemon;
        EXPECT_TRUE(daemon.running()) << daemon.error();
        std::vector<std::string> args{"attach"};
        args.insert(args.end(), ids.begin(), ids.end());
        return daemon.control(args);
    };
    const std::vector<std::string> orbit{"--vendor", "7A3D",        "--product",
                                         "0C41",     "--interface", "1"};
    // Lark has Orbit's vendor but a product that no device file lists yet, so a match on the
    // vendor alone would show.
    const std::vector<std::string> lark{"--vendor", "7A3D", "--product", "0B41"};
    const std::vector<std::string> drift{"--bluetooth", "2",         "--vendor",
                                         "7A3D",        "--product", "0D41"};
    EXPECT_EQ(attach(orbit), qd::driver::kErrNoPersonality); // the shipped templates only

    ASSERT_EQ(run({}).status, 0);
    EXPECT_EQ(attach(orbit), 0);
    EXPECT_EQ(attach(drift), 0);
    EXPECT_EQ(attach(lark), qd::driver::kErrNoPersonality);

    add_device("Lark.plist", device_file("TQDLark", "<key>VendorID</key><string>7A3D</string>"
                                                    "<key>ProductID</key><string>0B41</string>"));
    EXPECT_EQ(attach(lark), qd::driver::kErrNoPersonality); // not until personagen runs
    ASSERT_EQ(run({}).status, 0);
    EXPECT_EQ(attach(lark), 0);
    // The second run replaces the whole list, so Orbit has to be written again. Its template is
    // now a personality from the first run, not a shipped one.
    EXPECT_EQ(attach(orbit), 0);
}

} // namespace
