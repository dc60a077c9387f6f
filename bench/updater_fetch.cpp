// The downloader as a whole program, for the download benchmark: fetches one file of an FTP
// server into a folder, as the updater does. Usage: updater_fetch <server> <dir> <file> <folder>
#include "qd_tfl_downloader.h"

#include <QCoreApplication>

#include <cstdio>

class FetchEnd : public QObject {
    Q_OBJECT
public:
    int status = 0;
public slots:
    void done(int result, QObject *) {
        status = result;
        QCoreApplication::exit(0);
    }
};

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: updater_fetch <server> <directory> <file> <folder>\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    TFLDownloader downloader(QString::fromLocal8Bit(argv[1]));
    downloader.setServerDirectory(QString::fromLocal8Bit(argv[2]));
    FetchEnd end;
    downloader.downloadFile(QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]), &end,
                            "done");
    app.exec();
    if (end.status < 0) {
        std::fprintf(stderr, "updater_fetch: download failed with %d\n", end.status);
        return 1;
    }
    return 0;
}

#include "updater_fetch.moc"
