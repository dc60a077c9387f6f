// Every interface file of the tree, made by Qt's loader from the .ui and by the nib loader from
// its compiled nib in the staged bundles: the two widget trees must be the same, down to every
// property, layout item, tab title, buddy and the keyboard order. The pane's classes are
// registered as the pane registers them.
#include "qd_appkit_testing.h"
#include "qd_nib.h"
#include "qd_nib_compiler.h"
#include "qd_pane_views.h"

#include <gmock/gmock.h>

#include <QFile>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string stage() {
    const char *stage = std::getenv("QD_STAGE");
    return stage ? stage : QD_STAGE;
}

std::vector<std::string> files_under(const fs::path &root, const std::string &extension) {
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        // Not into the build trees or the repository's own folder.
        if (it->is_directory() && (name.rfind("build", 0) == 0 || name == ".git")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().extension() == extension)
            files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The interface files of the source tree and of the staged bundles.
std::vector<std::string> source_interface_files() {
    return files_under(QD_SOURCE_DIR, ".ui");
}
std::vector<std::string> staged_interface_files() {
    std::vector<std::string> files;
    for (const std::string &path : files_under(stage(), ".ui")) {
        // The menu extra's menu is read by its own plug-in, with Qt's loader.
        if (fs::path(path).filename() != "QDMenuExtra.ui")
            files.push_back(path);
    }
    return files;
}

class CompiledNibsTest : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        qd::appkit::testing::ensure_gui_application();
        register_pane_classes();
    }
};

TEST(CompiledNibs, EveryInterfaceFileIsCompiledOrRefusedWithItsLine) {
    const std::vector<std::string> sources = source_interface_files();
    ASSERT_GE(sources.size(), 29u);
    for (const std::string &path : sources) {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path;
        const auto compiled = qd::appkit::nib::compile_interface(file.readAll(), path);
        if (fs::path(path).filename() == "QDMenuExtra.ui") {
            // A menu of actions: not handled, so never made wrongly.
            ASSERT_FALSE(compiled);
            EXPECT_EQ(compiled.error().message,
                      path + ":6: class QMenu is neither a Qt class the nib compiler knows nor a "
                             "<customwidget> made from one");
        } else {
            EXPECT_TRUE(compiled) << compiled.error().message;
        }
    }
}

TEST(CompiledNibs, EveryStagedInterfaceFileHasItsCompiledNibBesideIt) {
    const std::vector<std::string> staged = staged_interface_files();
    // The pane's 21 and the device database's 7.
    EXPECT_EQ(staged.size(), source_interface_files().size() - 1);
    for (const std::string &path : staged) {
        const fs::path nib = fs::path(path).replace_extension(".nib");
        EXPECT_TRUE(fs::is_regular_file(nib)) << nib;
    }
}

TEST_P(CompiledNibsTest, MakesTheSameWidgetsAsTheInterfaceFile) {
    const std::string &path = GetParam();
    // As the pane loads them: alone, or into a view of its window.
    for (const bool with_parent : {false, true}) {
        SCOPED_TRACE(with_parent ? "into a parent view" : "alone");
        std::unique_ptr<QWidget> parent(with_parent ? new QWidget : nullptr);
        if (parent)
            parent->setObjectName("parent");
        EXPECT_EQ(qd::appkit::testing::compiled_nib_difference(path, parent.get()), "");
    }
}

std::string test_name(const ::testing::TestParamInfo<std::string> &info) {
    return fs::path(info.param).stem().string();
}

INSTANTIATE_TEST_SUITE_P(AllStaged, CompiledNibsTest, ::testing::ValuesIn(staged_interface_files()),
                         test_name);

} // namespace
