#include "qd_launch_sheets.h"

#include "qd_alias.h"
#include "qd_device_response.h"
#include "qd_paths.h"
#include "qd_prefs_pane.h"
#include "qd_response.h"
#include "qd_target_action.h"
#include "qd_text.h"
#include "qd_workspace.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalBlocker>

#include <span>
#include <string>

namespace {

// The form a text takes in a response name: the system encoding, unconvertible characters
// replaced.
QByteArray systemBytes(const QString &text) {
    const std::string bytes =
        qd::cf::encode_text_lossy(text.toStdString(), qd::cf::system_encoding());
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

QString fromSystemBytes(const QByteArray &bytes) {
    return QString::fromStdString(qd::cf::decode_text_lossy(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
        qd::cf::system_encoding()));
}

// A dataspace's bytes up to its NUL.
QByteArray beforeNul(const QByteArray &data) {
    const qsizetype nul = data.indexOf('\0');
    // Data without a NUL is taken whole.
    return nul < 0 ? data : data.left(nul);
}

// Without its last character (a surrogate pair counts as one).
void chopCharacter(QString &text) {
    if (text.isEmpty())
        return;
    const bool pair = text.size() >= 2 && text.back().isLowSurrogate() &&
                      text.at(text.size() - 2).isHighSurrogate();
    text.chop(pair ? 2 : 1);
}

// The first count characters of text (surrogate pairs kept whole).
QString leftCharacters(const QString &text, qsizetype count) {
    // Counts UTF-16 units while seen counts characters. For a letter, a surrogate pair and a
    // letter with count 2, units goes 1, then 3, so the pair is not split. A lone surrogate counts
    // as one character.
    qsizetype units = 0;
    for (qsizetype seen = 0; units < text.size() && seen < count; ++seen)
        units += text.at(units).isHighSurrogate() && units + 1 < text.size() &&
                         text.at(units + 1).isLowSurrogate()
                     ? 2
                     : 1;
    return text.left(units);
}

} // namespace

// --- Sheets ---

ComTavrenholmQDLaunchFileSheet::ComTavrenholmQDLaunchFileSheet(QWidget *parent)
    : ComTavrenholmQDEditorSheet(parent) {}

void ComTavrenholmQDLaunchFileSheet::showSheet() {
    if (!sheetIsRunning() || sheetIsVisible())
        return;
    auto *fileView = qobject_cast<ComTavrenholmQDLaunchFileSubview *>(subview());
    // With no valid response the sheet does not show itself but opens the file dialog at once.
    // browseDidEnd() then either takes a file or ends the sheet.
    if (fileView == nullptr || fileView->isResponseValid()) {
        ComTavrenholmQDEditorSheet::showSheet();
        if (ok() != nullptr)
            ok()->setEnabled(fileView != nullptr);
        return;
    }
    // An emptied action list makes updateWithResponse() leave the path blank instead of reading an
    // alias.
    if (activeResponse() != nullptr)
        activeResponse()->emptyActionList();
    fileView->onBrowse();
}

ComTavrenholmQDLaunchURLSheet::ComTavrenholmQDLaunchURLSheet(QWidget *parent)
    : ComTavrenholmQDEditorSheet(parent) {}

ComTavrenholmQDPasteTextSheet::ComTavrenholmQDPasteTextSheet(QWidget *parent)
    : ComTavrenholmQDEditorSheet(parent) {}

// --- Subviews ---

ComTavrenholmQDDataSubview::ComTavrenholmQDDataSubview(QWidget *parent)
    : ComTavrenholmQDSubview(parent) {}

void ComTavrenholmQDDataSubview::connectOutlets(const qd::appkit::Nib &nib) {
    ComTavrenholmQDSubview::connectOutlets(nib);
    label_ = nib.outlet<QLineEdit>("label");
}

void ComTavrenholmQDDataSubview::awakeFromNib() {
    ComTavrenholmQDSubview::awakeFromNib();
    if (label_)
        connect(label_, &QLineEdit::textChanged, this, [this] { onLabelChange(label_); });
}

ComTavrenholmQDResponse *ComTavrenholmQDDataSubview::response() const {
    return responseSheet() ? responseSheet()->activeResponse() : nullptr;
}

void ComTavrenholmQDDataSubview::handResponseBack() {
    // Setting the same response again changes nothing in it; it makes the sheet ask once more
    // whether the response is valid.
    if (ComTavrenholmQDResponse *r = response())
        responseSheet()->setActiveResponse(r);
}

// Builds prefix, subject and end, shortening the front until the encoded name is below limit
// bytes. With "Open ", "abcdefgh", an empty end, "..." as the truncated end and a limit of 12, the
// 13 characters are first cut to 12, then lose one at a time until "Open abc..." takes 11 bytes.
QString ComTavrenholmQDDataSubview::makeLabel(const QString &startText, const QString &subject,
                                              int cutTo, const QString &end,
                                              const QString &truncated, int limit) {
    QString start = startText + subject;
    // cutTo counts characters of prefix and subject together; 0 means no such cut.
    if (cutTo > 0)
        start = leftCharacters(start, cutTo);
    QString tail = end;
    // Every character takes at least one byte in the system encoding, so a start longer than
    // the limit is cut at once rather than one character at a time.
    if (const QString head = leftCharacters(start, limit); head.size() < start.size()) {
        start = head;
        tail = truncated;
    }
    // Measured in encoded bytes with the tail included, since one character may take several. The
    // name ends up strictly shorter than limit.
    while (!start.isEmpty() && systemBytes(start + tail).size() >= limit) {
        chopCharacter(start);
        tail = truncated;
    }
    // If nothing of the front fits beside the tail, there is no name at all rather than a bare
    // tail.
    return start.isEmpty() ? QString() : start + tail;
}

QString ComTavrenholmQDDataSubview::generateLabel() {
    // Nothing to name yet (such a response cannot be stored): no "Open " on its own.
    if (labelSubject().isEmpty())
        return QString();
    const LabelStrings s = labelStrings();
    return makeLabel(qdString(s.start), labelSubject(), s.cutTo, qdString(s.end),
                     qdString(s.truncated), kQDGeneratedLabelLimit);
}

// Compares the stored name with the one generated from the present subject, so it must run before
// the subject changes. Afterwards the old generated name would look like a typed one and stay.
void ComTavrenholmQDDataSubview::clearLabelIfDefault() {
    ComTavrenholmQDResponse *r = response();
    if (r == nullptr)
        return;
    // The response keeps its name in the system encoding: compare in that form.
    if (r->label() == fromSystemBytes(systemBytes(generateLabel())))
        r->setLabel(QString());
    handResponseBack();
}

void ComTavrenholmQDDataSubview::updateLabel() {
    ComTavrenholmQDResponse *r = response();
    if (r == nullptr)
        return;
    // Only an empty name is filled in. A user who clears the field therefore gets a generated name
    // at the next update.
    if (r->label().isEmpty())
        r->setLabel(generateLabel());
    handResponseBack();
}

void ComTavrenholmQDDataSubview::onLabelChange(QObject *) {
    ComTavrenholmQDResponse *r = response();
    if (r == nullptr || !label_)
        return;
    // Stored as typed, even when empty, with no name generated here, so the field can be cleared
    // to type another.
    r->setLabel(label_->text());
    handResponseBack();
}

void ComTavrenholmQDDataSubview::showLabel(bool selected) {
    if (!label_)
        return;
    const ComTavrenholmQDResponse *r = response();
    qd::pane::show_text(label_, r ? r->label() : QString());
    if (selected)
        label_->selectAll();
}

// Makes the response hold exactly one action, whose value is the id of a newly added dataspace.
// The id must exist before the item that refers to it is written.
void ComTavrenholmQDDataSubview::storeDataAction(std::int16_t act, const QByteArray &data) {
    ComTavrenholmQDResponse *r = response();
    if (r == nullptr)
        return;
    r->setActionCount(1);
    const std::int16_t id = r->addDataspace(data);
    if (id < 0)
        return; // no id left: the response keeps no dangling reference
    r->setActionItem(act_item_make(act, 2, static_cast<std::uint16_t>(id)), 0);
}

// Returns null when there is no action or the first is of another kind, which the callers take as
// a response to set up afresh. The bytes belong to the response, so use them before changing its
// dataspaces.
const QByteArray *ComTavrenholmQDDataSubview::dataOfFirstAction(std::int16_t act) const {
    const ComTavrenholmQDResponse *r = response();
    act_item first{};
    if (r == nullptr || !r->actionItem(&first, 0) || first.act != act)
        return nullptr;
    return r->dataspaceWithID(ComTavrenholmQDResponse::getActionDataspaceID(first));
}

// --- Launch file ---

ComTavrenholmQDLaunchFileSubview::ComTavrenholmQDLaunchFileSubview(QWidget *parent)
    : ComTavrenholmQDDataSubview(parent) {}

void ComTavrenholmQDLaunchFileSubview::connectOutlets(const qd::appkit::Nib &nib) {
    ComTavrenholmQDDataSubview::connectOutlets(nib);
    filename_ = nib.outlet<QLineEdit>("filename");
    browse_ = nib.outlet<QPushButton>("browse");
    if (browse_)
        connect(browse_, &QPushButton::clicked, this, [this] { onBrowse(browse_); });
}

ComTavrenholmQDDataSubview::LabelStrings ComTavrenholmQDLaunchFileSubview::labelStrings() const {
    return {"keyLaunchFileStart", "keyLaunchEnd", "keyLaunchEndTruncated", 0};
}

QString ComTavrenholmQDLaunchFileSubview::labelSubject() const {
    // An empty path gives an empty name, so generateLabel() makes no label before a file is
    // chosen.
    return QFileInfo(absolutePath_).fileName();
}

std::optional<QString>
ComTavrenholmQDLaunchFileSubview::filePathFromAlias(const QByteArray &alias) {
    std::string path;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(alias.constData());
    if (qd::carbon::ResolveAlias(std::span(bytes, static_cast<std::size_t>(alias.size())), path) !=
        qd::carbon::noErr)
        return std::nullopt;
    // Decoded as a file name and not as general text, to match encodeName() in
    // aliasFromFilePath().
    return QFile::decodeName(QByteArray::fromStdString(path));
}

std::optional<QByteArray> ComTavrenholmQDLaunchFileSubview::aliasFromFilePath(const QString &path) {
    qd::carbon::AliasRecord alias;
    if (qd::carbon::NewAliasFromPath(QFile::encodeName(path).toStdString(), alias) !=
        qd::carbon::noErr)
        return std::nullopt;
    return QByteArray(reinterpret_cast<const char *>(alias.data()),
                      static_cast<qsizetype>(alias.size()));
}

void ComTavrenholmQDLaunchFileSubview::updateWithResponse(ComTavrenholmQDResponse *r) {
    if (filename_)
        filename_->clear();
    qd::pane::show_text(label(), QString());
    absolutePath_.clear();
    if (r == nullptr || r != response())
        return;
    if (r->actionCount() == 0) {
        updateControls();
        return;
    }
    if (const QByteArray *alias = dataOfFirstAction(QD_ACT_LAUNCH_FILE)) {
        const std::optional<QString> path = filePathFromAlias(*alias);
        if (!path) {
            // The file is gone: the user chooses another one.
            updateControls();
            return;
        }
        absolutePath_ = *path;
    } else {
        r->emptyActionList();
        r->appendActionItem(act_item_make(QD_ACT_LAUNCH_FILE, 2, 0xFFFF));
        handResponseBack();
    }
    clearLabelIfDefault();
    updateLabel();
    updateControls();
}

void ComTavrenholmQDLaunchFileSubview::onBrowse(QObject *) {
    // responseSheet() gives the response interface; the cast crosses to the sheet base of the same
    // object and gives null if it has none.
    auto *sheet = dynamic_cast<ComTavrenholmQDSheet *>(responseSheet());
    if (sheet == nullptr)
        return;
    const QString applications = QString::fromStdString(qd::cf::system_path("/Applications"));
    const QString start = QFileInfo(applications).isDir()
                              ? applications
                              : QString::fromStdString(qd::cf::home_directory());
    // The callback is passed by name, so the string must change together with the method.
    sheet->deferToOpenSheet(start, QString(), QStringList(), this, "browseDidEnd");
}

void ComTavrenholmQDLaunchFileSubview::browseDidEnd(int returnCode, QObject *files) {
    const auto *chosen = qobject_cast<qd::appkit::StringListObject *>(files);
    if (returnCode == 1 && chosen != nullptr && !chosen->items().isEmpty() &&
        !chosen->items().front().isEmpty()) {
        // Must precede the new path: the old file name is what shows whether the label was
        // generated.
        clearLabelIfDefault();
        absolutePath_ = chosen->items().front();
        updateLabel();
        updateControls();
    }
    // A cancelled dialog leaves an earlier file in place and the sheet open. With no file at all
    // there is nothing to edit, so the sheet ends with 0.
    if (!absolutePath_.isEmpty())
        return;
    if (auto *sheet = dynamic_cast<ComTavrenholmQDLaunchFileSheet *>(responseSheet())) {
        sheet->setReturnValue(0);
        sheet->finishSheet();
    }
}

void ComTavrenholmQDLaunchFileSubview::synchronizeResponse() {
    updateLabel();
    if (!absolutePath_.isEmpty()) {
        // The alias is made only now, from the path last chosen, and not at each browse.
        if (const std::optional<QByteArray> alias = aliasFromFilePath(absolutePath_))
            storeDataAction(QD_ACT_LAUNCH_FILE, *alias);
    }
    handResponseBack();
}

void ComTavrenholmQDLaunchFileSubview::updateControls() {
    if (filename_)
        filename_->setText(absolutePath_.isEmpty() ? QString()
                                                   : QFileInfo(absolutePath_).fileName());
    // The field shows just the file name; the tooltip gives the whole path.
    if (filename_)
        filename_->setToolTip(absolutePath_);
    showLabel(true);
    handResponseBack();
}

// --- Launch URL ---

namespace {

// A URL as the driver and the agent take it: the system encoding and a NUL.
QByteArray urlDataspace(const QString &url) {
    QByteArray bytes = systemBytes(url);
    // beforeNul() takes this terminator off again when the response is read.
    bytes.append('\0');
    return bytes;
}

} // namespace

ComTavrenholmQDLaunchURLSubview::ComTavrenholmQDLaunchURLSubview(QWidget *parent)
    : ComTavrenholmQDDataSubview(parent) {}

void ComTavrenholmQDLaunchURLSubview::connectOutlets(const qd::appkit::Nib &nib) {
    ComTavrenholmQDDataSubview::connectOutlets(nib);
    url_ = nib.outlet<QLineEdit>("url");
}

void ComTavrenholmQDLaunchURLSubview::awakeFromNib() {
    ComTavrenholmQDDataSubview::awakeFromNib();
    if (url_)
        connect(url_, &QLineEdit::textChanged, this, [this] { onURLChange(url_); });
}

ComTavrenholmQDDataSubview::LabelStrings ComTavrenholmQDLaunchURLSubview::labelStrings() const {
    return {"keyLaunchURLStart", "keyLaunchEnd", "keyLaunchEndTruncated", 0};
}

void ComTavrenholmQDLaunchURLSubview::updateWithResponse(ComTavrenholmQDResponse *r) {
    qd::pane::show_text(url_, QString());
    qd::pane::show_text(label(), QString());
    theURL_.clear();
    if (r == nullptr || r != response())
        return;
    if (const QByteArray *data = dataOfFirstAction(QD_ACT_LAUNCH_URL)) {
        theURL_ = fromSystemBytes(beforeNul(*data));
    } else {
        r->emptyActionList();
        theURL_ = qdString("keyDefaultURL");
        storeDataAction(QD_ACT_LAUNCH_URL, urlDataspace(theURL_));
        handResponseBack();
    }
    clearLabelIfDefault();
    updateLabel();
    updateControls();
}

void ComTavrenholmQDLaunchURLSubview::onURLChange(QObject *) {
    clearLabelIfDefault();
    // Blanks around an address are never part of it.
    theURL_ = url_ ? url_->text().trimmed() : QString();
    updateLabel();
    // Refreshes the name without selecting it, as the user is typing in the address field.
    showLabel(false);
}

void ComTavrenholmQDLaunchURLSubview::synchronizeResponse() {
    updateLabel();
    if (!theURL_.isEmpty())
        storeDataAction(QD_ACT_LAUNCH_URL, urlDataspace(theURL_));
    handResponseBack();
}

void ComTavrenholmQDLaunchURLSubview::updateControls() {
    qd::pane::show_text(url_, isResponseValid() ? theURL_ : QString());
    showLabel(true);
    handResponseBack();
}

// --- Paste text ---

ComTavrenholmQDPasteTextSubview::ComTavrenholmQDPasteTextSubview(QWidget *parent)
    : ComTavrenholmQDDataSubview(parent) {}

void ComTavrenholmQDPasteTextSubview::connectOutlets(const qd::appkit::Nib &nib) {
    ComTavrenholmQDDataSubview::connectOutlets(nib);
    textView_ = nib.outlet<QPlainTextEdit>("textView");
}

void ComTavrenholmQDPasteTextSubview::awakeFromNib() {
    ComTavrenholmQDDataSubview::awakeFromNib();
    // textChanged also fires when code sets the text, unlike textEdited on the line edits, so the
    // updates below block signals.
    if (textView_)
        connect(textView_, &QPlainTextEdit::textChanged, this, [this] { onTextChange(textView_); });
}

ComTavrenholmQDDataSubview::LabelStrings ComTavrenholmQDPasteTextSubview::labelStrings() const {
    // The name uses at most 64 characters of prefix and text, before the byte limit is applied.
    return {"keyPasteTextLabelStart", "keyPasteTextLabelEnd", "keyPasteTextLabelTruncated", 64};
}

QString ComTavrenholmQDPasteTextSubview::labelSubject() const {
    // A name is one line: the text's line breaks read as spaces in it.
    QString subject = theText_;
    // Each character is replaced by itself, so a CR LF pair becomes two spaces.
    subject.replace(QLatin1Char('\r'), QLatin1Char(' '));
    subject.replace(QLatin1Char('\n'), QLatin1Char(' '));
    subject.replace(QChar::ParagraphSeparator, QLatin1Char(' '));
    subject.replace(QChar::LineSeparator, QLatin1Char(' '));
    return subject;
}

QByteArray ComTavrenholmQDPasteTextSubview::truncatedUTF8(const QString &text, int maxBytes) {
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes)
        return bytes;
    // UTF-8 of a prefix is a prefix of the UTF-8: cut there, then step back off the
    // continuation bytes of a character the cut split.
    qsizetype end = maxBytes;
    // Looks at the first byte that would be dropped. For "aé" (61 C3 A9) and a limit of 2, that is
    // A9, a continuation byte, so end steps back to 1 and the whole é goes.
    while (end > 0 && (static_cast<unsigned char>(bytes.at(end)) & 0xC0) == 0x80)
        --end;
    bytes.truncate(end);
    return bytes;
}

void ComTavrenholmQDPasteTextSubview::updateWithResponse(ComTavrenholmQDResponse *r) {
    if (textView_) {
        const QSignalBlocker quiet(textView_);
        textView_->clear();
    }
    qd::pane::show_text(label(), QString());
    theText_.clear();
    if (r == nullptr || r != response())
        return;
    if (const QByteArray *data = dataOfFirstAction(QD_ACT_PASTE_TEXT)) {
        theText_ = QString::fromUtf8(beforeNul(*data));
    } else {
        r->emptyActionList();
        storeDataAction(QD_ACT_PASTE_TEXT, QByteArray(1, '\0'));
        handResponseBack();
    }
    clearLabelIfDefault();
    updateLabel();
    updateControls();
}

void ComTavrenholmQDPasteTextSubview::onTextChange(QObject *) {
    clearLabelIfDefault();
    theText_ = textView_ ? textView_->toPlainText() : QString();
    updateLabel();
    showLabel(false);
}

void ComTavrenholmQDPasteTextSubview::synchronizeResponse() {
    updateLabel();
    if (!theText_.isEmpty()) {
        // Cut before the NUL is added, so the terminator is never lost; the dataspace can be one
        // byte longer than the limit.
        QByteArray bytes = truncatedUTF8(theText_, kQDPasteTextMaxBytes);
        bytes.append('\0');
        storeDataAction(QD_ACT_PASTE_TEXT, bytes);
    }
    handResponseBack();
}

void ComTavrenholmQDPasteTextSubview::updateControls() {
    if (textView_) {
        // Filling the view must not count as typing, or an invalid text shown as empty would also
        // clear theText_.
        const QSignalBlocker quiet(textView_);
        textView_->setPlainText(isResponseValid() ? theText_ : QString());
    }
    showLabel(true);
    handResponseBack();
}
