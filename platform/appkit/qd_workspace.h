// The workspace: launching application bundles, opening URLs and files (xdg-open), the help
// books of bundles, and the session's launch and quit notifications (from qdsessiond). Tests
// swap it for ScriptedWorkspace, which records and opens nothing.
#pragma once

#include "qd_sheets.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qd::cf {
class Bundle;
}

namespace qd::appkit {

class Workspace : public QObject {
    Q_OBJECT
public:
    ~Workspace() override;

    // Starts the bundle's Contents/MacOS/<CFBundleExecutable> (a plain executable path
    // runs as it is), detached, with no shell. False when there is nothing to run.
    virtual bool launchApplication(const std::string &path) = 0;
    virtual bool openURL(const QUrl &url) = 0;
    virtual bool openFile(const std::string &path) = 0;

    // Help books: a bundle registers the book its Info.plist names ("CFBundleHelpBookName",
    // "CFBundleHelpBookFolder"); opening shows the book's start page, or the page of an
    // anchor ("<anchor>.html" when there is one, else the start page at #anchor).
    bool registerBooksInBundle(const std::string &bundle_path);
    // The same for a bundle the caller has open already.
    bool registerBooksInBundle(const qd::cf::Bundle &bundle);
    bool openHelpBook(const QString &book_name, const QString &anchor = {});
    // The same, for a user who waits for the book: `failed` is called once, later and on this
    // thread, with what went wrong when the book is not there or nothing could open it (the
    // opener missing, or ending with a failure status).
    using OpenFailed = std::function<void(const QString &details)>;
    void openHelpBook(const QString &book_name, const QString &anchor, OpenFailed failed);
    // The file URL a book and anchor open; empty when the book is unknown.
    QUrl helpBookURL(const QString &book_name, const QString &anchor) const;

    // Posts kWorkspaceDidLaunchApplication / kWorkspaceDidTerminateApplication for the
    // session's processes from now on (the notification's user info says which).
    virtual void followSessionProcesses() {}

protected:
    // Opens the URL and reports a failure to `failed`, later; by default as openURL does.
    virtual void openURLWatched(const QUrl &url, OpenFailed failed);

private:
    std::map<QString, std::string> help_books_; // book name -> folder
};

Workspace &shared_workspace();
std::unique_ptr<Workspace> set_shared_workspace(std::unique_ptr<Workspace> workspace);
std::unique_ptr<Workspace> make_system_workspace();

class ScriptedWorkspace : public Workspace {
public:
    struct Request {
        enum Kind { launch, url, file } kind;
        std::string what;
    };
    bool launchApplication(const std::string &path) override;
    bool openURL(const QUrl &url) override;
    bool openFile(const std::string &path) override;
    const std::vector<Request> &requests() const { return requests_; }
    // Launches fail from now on when false.
    void set_launch_succeeds(bool succeeds) { launch_succeeds_ = succeeds; }

private:
    std::vector<Request> requests_;
    bool launch_succeeds_ = true;
};

} // namespace qd::appkit
