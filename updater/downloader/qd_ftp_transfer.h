// One FTP transfer at a time, through libcurl on a worker thread. A listing is received into
// memory; a file streams into a hidden temporary file in its folder that takes the real name
// only once it is complete and synced, so memory stays flat and a half file never carries the
// real name. Progress and the end are delivered on the thread that owns the object.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace qd::updater {

// The most one read hands over: libcurl's receive buffer, large so that the per-call cost
// stays small against the copy.
inline constexpr long kFtpReadSize = 512 * 1024;

// How long a transfer may wait before it counts as failed. The connect time also covers the
// wait for the server's greeting.
struct FtpTimeouts {
    int connect_ms = 15000;
    int response_s = 30;
    // A transfer that moves less than one byte per second for this long ends.
    int stall_s = 30;
};

enum class FtpOutcome {
    Done,
    Canceled,
    Failed,      // the server or the network; reason says what
    TooLarge,    // more bytes arrived than the file may have
    TooShort,    // the file ended before its expected size
    WriteFailed, // the local file could not be written; reason says why
};

struct FtpResult {
    FtpOutcome outcome = FtpOutcome::Failed;
    QString reason;
    QByteArray data;           // a listing's bytes
    std::int64_t bytes = 0;    // a file's length on disk when it ended (resumed part included)
    std::int64_t received = 0; // what this transfer took from the server, refused bytes too
    bool resumed = false;      // the file continued a part left by an earlier transfer
};

// Where a file goes: the real name inside an open folder.
struct FtpFileTarget {
    int folder_fd = -1;         // borrowed for the call; the transfer keeps its own copy
    QString name;               // one path component
    std::int64_t limit = -1;    // refuse the file the moment it grows past this (-1: none)
    std::int64_t expected = -1; // refuse it when it ends shorter than this (-1: any length)
};

// The hidden name a file is received under, beside its real name.
QString ftp_part_name(const QString &name);

class FtpTransfer : public QObject {
public:
    using Progress = std::function<void(std::int64_t bytes)>;
    using Done = std::function<void(const FtpResult &)>;

    explicit FtpTransfer(QObject *parent = nullptr);
    ~FtpTransfer() override; // cancels a transfer in flight and waits for its thread

    void set_timeouts(const FtpTimeouts &timeouts) { timeouts_ = timeouts; }

    // The LIST text of a URL that ends in "/"; more than max_bytes fails the transfer.
    // False when a transfer is already in flight.
    bool start_listing(const QByteArray &url, std::int64_t max_bytes, Done done);
    // A file into target. A part left by an earlier failed transfer is continued when it is
    // shorter than the file may be. progress gets the bytes on disk so far.
    bool start_file(const QByteArray &url, const FtpFileTarget &target, Progress progress,
                    Done done);

    // Ends the transfer in flight; its end is then reported as canceled.
    void cancel();
    bool in_flight() const { return in_flight_; }

private:
    struct Job;
    bool start(std::unique_ptr<Job> job);
    FtpResult run(Job &job);
    static void finish_file(Job &job, FtpResult &result);
    void deliver(const std::shared_ptr<Job> &job, FtpResult result);
    static size_t receive_listing(char *data, size_t size, size_t count, void *user);
    static size_t receive_file(char *data, size_t size, size_t count, void *user);
    static int check_cancel(void *user, std::int64_t, std::int64_t, std::int64_t, std::int64_t);

    void *curl_ = nullptr; // one easy handle, so that the server's connection is reused
    FtpTimeouts timeouts_;
    std::thread worker_;
    std::atomic<bool> cancel_{false};
    bool in_flight_ = false;
    bool cancel_requested_ = false;
};

} // namespace qd::updater
