#include "qd_appkit_testing.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStyleFactory>
#include <QThread>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace qd::appkit::testing {

void ensure_gui_application() {
    if (QCoreApplication::instance() != nullptr)
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "qd-gui-test";
    static char *argv[] = {name, nullptr};
    new QApplication(argc, argv); // lives as long as the program
    QApplication::setStyle(QStyleFactory::create("Fusion"));
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (pred())
            return true;
        if (timer.elapsed() > timeout_ms)
            return false;
        QThread::msleep(5);
    }
}

void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

std::string staged_pane_path() {
    const char *stage = std::getenv("QD_STAGE");
    return std::string(stage ? stage : QD_STAGE) + "/Library/PreferencePanes/Quilldeck.prefPane";
}

std::string save_screenshot(QWidget *widget, const std::string &test, const std::string &state) {
    const char *stage = std::getenv("QD_STAGE");
    const fs::path dir = fs::path(stage ? stage : QD_STAGE).parent_path() / "screenshots" / test;
    fs::create_directories(dir);
    const std::string path = (dir / (state + ".png")).string();
    QCoreApplication::processEvents();
    widget->grab().save(QString::fromStdString(path), "PNG");
    return path;
}

std::string make_pane_bundle_with_devices(const std::string &dir,
                                          const std::map<std::string, std::string> &device_files) {
    const fs::path staged = staged_pane_path();
    const fs::path bundle = fs::path(dir) / "Quilldeck.prefPane";
    fs::remove_all(bundle);
    const fs::path contents = bundle / "Contents";
    fs::create_directories(contents / "Resources" / "Support");
    fs::copy_file(staged / "Contents" / "Info.plist", contents / "Info.plist");
    fs::create_directory_symlink(staged / "Contents" / "MacOS", contents / "MacOS");
    for (const auto &entry : fs::directory_iterator(staged / "Contents" / "Resources")) {
        if (entry.path().filename() != "Support")
            fs::create_symlink(entry.path(), contents / "Resources" / entry.path().filename());
    }
    const fs::path support = contents / "Resources" / "Support";
    for (const auto &entry :
         fs::directory_iterator(staged / "Contents" / "Resources" / "Support")) {
        if (entry.path().filename() == "QDDevices.qddev")
            fs::copy(entry.path(), support / "QDDevices.qddev", fs::copy_options::recursive);
        else
            fs::create_symlink(entry.path(), support / entry.path().filename());
    }
    for (const auto &[name, text] : device_files) {
        const fs::path file = support / "QDDevices.qddev" / "Contents" / "Resources" / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    return bundle.string();
}

std::string device_layout_ui(bool with_direct_launch, const std::string &label) {
    std::string ui = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="layout">
  <widget class="QLabel" name="buttons">
   <property name="geometry"><rect><x>0</x><y>0</y><width>620</width><height>310</height></rect></property>
   <property name="text"><string>)" +
                     label + R"( buttons</string></property>
   <property name="alignment"><set>Qt::AlignCenter</set></property>
  </widget>)";
    if (with_direct_launch)
        ui += R"(
  <widget class="QLabel" name="directlaunch">
   <property name="geometry"><rect><x>0</x><y>0</y><width>620</width><height>350</height></rect></property>
   <property name="text"><string>)" +
              label + R"( presets</string></property>
   <property name="alignment"><set>Qt::AlignCenter</set></property>
  </widget>)";
    ui += "\n </widget>\n</ui>\n";
    return ui;
}

} // namespace qd::appkit::testing
