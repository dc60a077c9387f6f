// The updater's side of a privileged run, as a program that the bench starts as a user:
//   privileged_client CATALOGUE SIGNATURE SCRIPT [ARGUMENT...]
// It obtains the right, runs the script privileged through the helper, checks that a second
// run waits its turn, gives the right up and tries once more, and prints what it saw, one
// fact a line, with the diagnostics it logged.
#include "qd_system_log.h"
#include "qd_tfl_cmd_line.h"
#include "qd_tvx_cocoa_diag.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace {

class Completion : public QObject {
    Q_OBJECT
public:
    int status = 0;
    bool done = false;
    QString output;
public slots:
    void toolDidEnd(int s, QObject *runner) {
        status = s;
        done = true;
        if (auto *cmd = qobject_cast<TFLCmdLine *>(runner))
            output = cmd->outputString();
    }
};

void print(const QString &line) {
    std::printf("%s\n", line.toUtf8().constData());
}

Completion *run(TFLCmdLine &runner, const QStringList &arguments) {
    auto *completion = new Completion;
    runner.launchCommandLineTool("/bin/sh", arguments, true, true, completion, "toolDidEnd");
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (completion->done)
            loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    return completion;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    auto log = std::make_unique<qd::appkit::CapturedSystemLog>();
    qd::appkit::CapturedSystemLog *captured = log.get();
    qd::appkit::set_shared_system_log(std::move(log));
    TVXDiagInit(0x00808000); // errors and warnings
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 3)
        return 2;
    TFLCmdLine::setVerifiedCatalogue(args[0], args[1]);
    const QStringList script = args.mid(2);

    print(QString("authenticate %1").arg(TFLCmdLine::authenticate() ? "YES" : "NO"));
    TFLCmdLine runner;
    std::unique_ptr<Completion> first(run(runner, script));
    print(QString("status %1").arg(first->status));
    for (const QString &line : first->output.split('\n', Qt::SkipEmptyParts))
        print("output " + line);

    // While one run is under way, another on the same instance is turned away.
    Completion busy;
    Completion second;
    runner.launchCommandLineTool("/bin/sh", script, false, true, &second, "toolDidEnd");
    runner.launchCommandLineTool("/bin/sh", script, false, true, &busy, "toolDidEnd");
    print(QString("second while running %1").arg(busy.done ? busy.status : 1));
    QEventLoop wait;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &wait, [&] {
        if (second.done)
            wait.quit();
    });
    poll.start(10);
    QTimer::singleShot(20000, &wait, &QEventLoop::quit);
    wait.exec();

    TFLCmdLine::deAuthenticate();
    std::unique_ptr<Completion> after(run(runner, script));
    print(QString("after deAuthenticate %1").arg(after->status));
    for (const QString &line : captured->messages())
        print("log " + line);
    return 0;
}

#include "privileged_client.moc"
