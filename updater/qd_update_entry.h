// One entry of the update information file: what it is called, the tests that decide whether
// it applies to this machine, the files to download and the commands to run.
#pragma once

#include "qd_plist.h"
#include "qd_update_tests.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TFLDownloader;
class TFLUpdateCmd;

class TFLUpdateEntry : public QObject, public TFLUpdateTest {
    Q_OBJECT
public:
    // How a command dictionary becomes a command (the update commands provide it; the entry
    // becomes the command's parent). Without one every "Install" array is refused.
    using CommandMaker = std::function<TFLUpdateCmd *(const qd::cf::Dictionary &, QObject *)>;
    static void setCommandMaker(CommandMaker maker);

    // A new entry, or nothing when the dictionary is no valid entry (logged).
    static std::unique_ptr<TFLUpdateEntry>
    updateEntryFromDictionary(const qd::cf::Dictionary &dictionary);
    // The first test class that accepts the dictionary, in the catalogue's order; nothing
    // (and "Unknown Test dictionary: ...") when none does.
    static TFLUpdateTestPtr testFromDictionary(const qd::cf::Dictionary &dictionary, int depth = 0);
    static TFLUpdateCmd *cmdFromDictionary(const qd::cf::Dictionary &dictionary, QObject *parent);
    // Nothing when an element is no dictionary or no command; the commands made so far are
    // deleted then.
    static std::optional<QList<TFLUpdateCmd *>> cmdArrayFromArray(const qd::cf::Array &array,
                                                                  QObject *parent);

    TFLUpdateEntry();
    ~TFLUpdateEntry() override;

    // True without checks, else the checks' verdict.
    bool evaluateTest() const override;

    const std::string &label() const { return label_; }
    const std::optional<std::string> &description() const { return description_; }
    const std::optional<std::string> &displaySize() const { return displaySize_; }
    const std::optional<std::string> &readme() const { return readme_; }
    bool needsAuthentication() const { return needsAuthentication_; }
    bool stopIfValid() const { return stopIfValid_; }
    bool installRequested() const { return installRequested_; }
    bool downloading() const { return downloading_; }
    bool canceled() const { return canceled_; }
    const TFLUpdateTestAND *checks() const { return checks_.get(); }
    // Nothing when the entry names no files.
    const std::optional<std::vector<std::string>> &files() const { return files_; }
    // Owned by the entry (its children).
    const QList<TFLUpdateCmd *> &commands() const { return commands_; }
    bool hasCommands() const { return hasCommands_; }

    void setLabel(const std::string &label) { label_ = label; }
    void setDescription(std::optional<std::string> text) { description_ = std::move(text); }
    void setDisplaySize(std::optional<std::string> text) { displaySize_ = std::move(text); }
    void setReadme(std::optional<std::string> path) { readme_ = std::move(path); }
    void setNeedsAuthentication(bool value) { needsAuthentication_ = value; }
    void setStopIfValid(bool value) { stopIfValid_ = value; }
    void setInstallRequested(bool value) { installRequested_ = value; }
    void setDownloading(bool value) { downloading_ = value; }
    void setCanceled(bool value) { canceled_ = value; }

    // Install-time state (the update commands' side).
    TFLDownloader *currentDownloader() const { return currentDownloader_; }
    void setCurrentDownloader(TFLDownloader *downloader) { currentDownloader_ = downloader; }
    TFLUpdateCmd *currentCommand() const { return currentCommand_; }
    void setCurrentCommand(TFLUpdateCmd *command) { currentCommand_ = command; }
    QObject *target() const { return target_; }
    const QByteArray &method() const { return method_; }
    void setTarget(QObject *target, const QByteArray &method) {
        target_ = target;
        method_ = method;
    }
    int cmdIndex() const { return cmdIndex_; }
    void setCmdIndex(int index) { cmdIndex_ = index; }

    // Does nothing (the window's table reads the fields).
    void displayInTable(QObject *) {}

private:
    std::string label_;
    std::optional<std::string> description_, displaySize_, readme_;
    bool needsAuthentication_ = false;
    bool stopIfValid_ = false;
    bool installRequested_ = true;
    bool downloading_ = false;
    bool canceled_ = false;
    std::unique_ptr<TFLUpdateTestAND> checks_;
    std::optional<std::vector<std::string>> files_;
    QList<TFLUpdateCmd *> commands_;
    bool hasCommands_ = false;
    TFLDownloader *currentDownloader_ = nullptr;
    TFLUpdateCmd *currentCommand_ = nullptr;
    QPointer<QObject> target_;
    QByteArray method_;
    int cmdIndex_ = 0;
};
