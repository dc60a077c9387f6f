#include "qd_ftp_transfer.h"

#include <QMetaObject>

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::updater {

namespace {

constexpr std::int64_t kWritebackStep = 1024 * 1024;

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

QString errno_text(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString ftp_part_name(const QString &name) {
    return QLatin1Char('.') + name + ".tflpart";
}

struct FtpTransfer::Job {
    QByteArray url;
    bool is_file = false;
    std::int64_t max_bytes = -1; // listing: memory limit
    // File side.
    int folder_fd = -1;
    int part_fd = -1;
    QByteArray name, part_name;
    std::int64_t limit = -1, expected = -1;
    std::int64_t resume_from = 0;
    Progress progress;
    Done done;

    // Written by the worker, read by the owner's thread after the end or through progress.
    std::atomic<std::int64_t> bytes{0};
    std::int64_t received = 0;
    std::int64_t flushed = 0; // written back already, up to here
    std::atomic<bool> progress_posted{false};
    QByteArray data;
    int write_errno = 0;
    bool too_large = false;
    FtpTransfer *owner = nullptr;

    ~Job() {
        if (part_fd >= 0)
            ::close(part_fd);
        if (folder_fd >= 0)
            ::close(folder_fd);
    }
};

FtpTransfer::FtpTransfer(QObject *parent) : QObject(parent) {
    ensure_curl_global();
    curl_ = curl_easy_init();
}

FtpTransfer::~FtpTransfer() {
    cancel_ = true;
    if (worker_.joinable())
        worker_.join();
    if (curl_ != nullptr)
        curl_easy_cleanup(static_cast<CURL *>(curl_));
}

void FtpTransfer::cancel() {
    if (!in_flight_)
        return;
    cancel_requested_ = true;
    cancel_ = true;
}

bool FtpTransfer::start_listing(const QByteArray &url, std::int64_t max_bytes, Done done) {
    auto job = std::make_unique<Job>();
    job->url = url;
    job->max_bytes = max_bytes;
    job->done = std::move(done);
    return start(std::move(job));
}

bool FtpTransfer::start_file(const QByteArray &url, const FtpFileTarget &target, Progress progress,
                             Done done) {
    auto job = std::make_unique<Job>();
    job->url = url;
    job->is_file = true;
    job->name = target.name.toUtf8();
    job->part_name = ftp_part_name(target.name).toUtf8();
    job->limit = target.limit;
    job->expected = target.expected;
    job->progress = std::move(progress);
    job->done = std::move(done);
    job->folder_fd = ::fcntl(target.folder_fd, F_DUPFD_CLOEXEC, 0);
    if (job->folder_fd < 0) {
        const int error = errno;
        FtpResult result{FtpOutcome::WriteFailed, errno_text(error)};
        if (job->done)
            job->done(result);
        return true;
    }
    return start(std::move(job));
}

bool FtpTransfer::start(std::unique_ptr<Job> job) {
    if (in_flight_ || curl_ == nullptr)
        return false;
    if (worker_.joinable())
        worker_.join(); // the previous transfer has already reported its end
    in_flight_ = true;
    cancel_requested_ = false;
    cancel_ = false;
    job->owner = this;
    std::shared_ptr<Job> shared(std::move(job));
    worker_ = std::thread([this, shared] {
        FtpResult result = run(*shared);
        QMetaObject::invokeMethod(
            this, [this, shared, result = std::move(result)] { deliver(shared, result); },
            Qt::QueuedConnection);
    });
    return true;
}

size_t FtpTransfer::receive_listing(char *data, size_t size, size_t count, void *user) {
    auto *job = static_cast<Job *>(user);
    const size_t length = size * count;
    if (job->max_bytes >= 0 &&
        static_cast<std::int64_t>(job->data.size()) + static_cast<std::int64_t>(length) >
            job->max_bytes) {
        job->too_large = true;
        return 0;
    }
    job->data.append(data, static_cast<qsizetype>(length));
    job->bytes = job->data.size();
    return length;
}

size_t FtpTransfer::receive_file(char *data, size_t size, size_t count, void *user) {
    auto *job = static_cast<Job *>(user);
    const size_t length = size * count;
    job->received += static_cast<std::int64_t>(length);
    const std::int64_t before = job->bytes.load(std::memory_order_relaxed);
    if (job->limit >= 0 && before + static_cast<std::int64_t>(length) > job->limit) {
        job->too_large = true;
        return 0;
    }
    size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(job->part_fd, data + written, length - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            job->write_errno = errno;
            return 0;
        }
        written += static_cast<size_t>(n);
    }
    const std::int64_t now = before + static_cast<std::int64_t>(length);
    job->bytes = now;
    if (now - job->flushed >= kWritebackStep) {
        // Start writing back while the rest arrives, so that the sync at the end finds little
        // left to do: the disk works during the transfer, not after it.
        ::sync_file_range(job->part_fd, job->flushed, now - job->flushed, SYNC_FILE_RANGE_WRITE);
        job->flushed = now;
    }
    if (job->progress && !job->progress_posted.exchange(true)) {
        // At most one report waits at a time; it reads the latest count when it runs.
        QMetaObject::invokeMethod(
            job->owner,
            [job] {
                job->progress_posted = false;
                if (job->owner->in_flight_)
                    job->progress(job->bytes.load());
            },
            Qt::QueuedConnection);
    }
    return length;
}

static_assert(std::is_same_v<curl_off_t, std::int64_t>);

int FtpTransfer::check_cancel(void *user, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
    return static_cast<std::atomic<bool> *>(user)->load() ? 1 : 0;
}

FtpResult FtpTransfer::run(Job &job) {
    FtpResult result;
    CURL *curl = static_cast<CURL *>(curl_);
    curl_easy_reset(curl);
    char error_buffer[CURL_ERROR_SIZE] = {};

    if (job.is_file) {
        // Continue a part left by an earlier transfer when it can still belong to this file.
        struct stat st {};
        if (::fstatat(job.folder_fd, job.part_name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            const bool usable =
                S_ISREG(st.st_mode) && st.st_size > 0 && (job.limit < 0 || st.st_size < job.limit);
            if (usable)
                job.resume_from = st.st_size;
            else
                ::unlinkat(job.folder_fd, job.part_name.constData(), 0);
        }
        const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                          (job.resume_from > 0 ? O_APPEND : O_TRUNC);
        job.part_fd = ::openat(job.folder_fd, job.part_name.constData(), flags, 0600);
        if (job.part_fd < 0) {
            result.outcome = FtpOutcome::WriteFailed;
            result.reason = errno_text(errno);
            return result;
        }
        job.bytes = job.resume_from;
        job.flushed = job.resume_from;
        result.resumed = job.resume_from > 0;
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FtpTransfer::receive_file);
        if (job.resume_from > 0)
            curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE,
                             static_cast<curl_off_t>(job.resume_from));
    } else {
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FtpTransfer::receive_listing);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &job);
    curl_easy_setopt(curl, CURLOPT_URL, job.url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kFtpReadSize);
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect_ms));
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     static_cast<long>(timeouts_.response_s));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts_.stall_s));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &FtpTransfer::check_cancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancel_);

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    result.bytes = job.bytes.load();
    result.received = job.is_file ? job.received : result.bytes;
    if (cancel_) {
        result.outcome = FtpOutcome::Canceled;
    } else if (job.too_large) {
        result.outcome = FtpOutcome::TooLarge;
        result.reason =
            job.is_file ? QStringLiteral("more than %1 bytes arrived").arg(job.limit)
                        : QStringLiteral("the listing is longer than %1 bytes").arg(job.max_bytes);
    } else if (job.write_errno != 0) {
        result.outcome = FtpOutcome::WriteFailed;
        result.reason = errno_text(job.write_errno);
    } else if (code != CURLE_OK) {
        result.outcome = FtpOutcome::Failed;
        result.reason = error_buffer[0] != '\0' ? QString::fromUtf8(error_buffer)
                                                : QString::fromUtf8(curl_easy_strerror(code));
    } else if (job.is_file && job.expected >= 0 && result.bytes < job.expected) {
        result.outcome = FtpOutcome::TooShort;
        result.reason =
            QStringLiteral("%1 of %2 bytes arrived").arg(result.bytes).arg(job.expected);
    } else {
        result.outcome = FtpOutcome::Done;
        result.data = std::move(job.data);
    }
    if (job.is_file)
        finish_file(job, result);
    return result;
}

// Syncs and names a complete file; drops a part that cannot become one. A part cut off by the
// network stays, for the next transfer to continue.
void FtpTransfer::finish_file(Job &job, FtpResult &result) {
    if (result.outcome == FtpOutcome::Done) {
        if (::fsync(job.part_fd) != 0 || ::close(job.part_fd) != 0) {
            job.part_fd = -1;
            result.outcome = FtpOutcome::WriteFailed;
            result.reason = errno_text(errno);
        } else {
            job.part_fd = -1;
            if (::renameat(job.folder_fd, job.part_name.constData(), job.folder_fd,
                           job.name.constData()) != 0) {
                result.outcome = FtpOutcome::WriteFailed;
                result.reason = errno_text(errno);
            } else {
                ::fsync(job.folder_fd);
                return;
            }
        }
    }
    if (job.part_fd >= 0) {
        ::close(job.part_fd);
        job.part_fd = -1;
    }
    if (result.outcome != FtpOutcome::Failed || result.bytes == 0)
        ::unlinkat(job.folder_fd, job.part_name.constData(), 0);
}

void FtpTransfer::deliver(const std::shared_ptr<Job> &job, FtpResult result) {
    in_flight_ = false;
    // A cancel asked for while the transfer was in flight wins over what the worker saw last;
    // a file it had already completed keeps its name (it is whole), any part goes.
    if (cancel_requested_) {
        if (job->is_file && result.outcome != FtpOutcome::Done)
            ::unlinkat(job->folder_fd, job->part_name.constData(), 0);
        result.outcome = FtpOutcome::Canceled;
    }
    cancel_requested_ = false;
    if (job->done)
        job->done(result);
}

} // namespace qd::updater
