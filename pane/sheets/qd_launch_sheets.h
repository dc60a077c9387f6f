// The editors of the responses that carry one piece of data: a file or application to open
// (an alias to it), a URL to open, a text to paste. Each response is one action whose ch12
// names the response's dataspace holding that data, and a label made from the data until the
// user types one. The subviews also serve the pop-up-menu editor for its items.
#pragma once

#include "qd_editor_sheet.h"
#include "qd_subview.h"

#include <QByteArray>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class ComTavrenholmQDDeviceResponse;
class ComTavrenholmQDResponse;

// Pasted text is cut to this many UTF-8 bytes (its NUL not counted).
inline constexpr int kQDPasteTextMaxBytes = 32000;
// Generated labels stay below this many characters in the system encoding (the response name).
inline constexpr int kQDGeneratedLabelLimit = 32;

// --- Sheets ---

class ComTavrenholmQDLaunchFileSheet : public ComTavrenholmQDEditorSheet {
    Q_OBJECT
public:
    explicit ComTavrenholmQDLaunchFileSheet(QWidget *parent = nullptr);
    // A response without a file starts with the file dialog instead of the sheet.
    void showSheet() override;

protected:
    const char *helpAnchorKey() const override { return "keyHelpLaunchFileSheetAnchor"; }
};

class ComTavrenholmQDLaunchURLSheet : public ComTavrenholmQDEditorSheet {
    Q_OBJECT
public:
    explicit ComTavrenholmQDLaunchURLSheet(QWidget *parent = nullptr);

protected:
    const char *helpAnchorKey() const override { return "keyHelpLaunchURLSheetAnchor"; }
};

class ComTavrenholmQDPasteTextSheet : public ComTavrenholmQDEditorSheet {
    Q_OBJECT
public:
    explicit ComTavrenholmQDPasteTextSheet(QWidget *parent = nullptr);

protected:
    const char *helpAnchorKey() const override { return "keyHelpPasteTextSheetAnchor"; }
};

// --- Subviews ---

// The label field and the label rule the three subviews share.
class ComTavrenholmQDDataSubview : public ComTavrenholmQDSubview {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDataSubview(QWidget *parent = nullptr);

    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;

    QString generateLabel() override;
    void clearLabelIfDefault() override;
    void updateLabel() override;
    QLineEdit *label() const { return label_; }

    // The label rule on its own: start and subject, cut (when cutTo > 0) to that many
    // characters, then the end, shortened until its system-encoding form stays below limit.
    static QString makeLabel(const QString &start, const QString &subject, int cutTo,
                             const QString &end, const QString &truncated, int limit);

public slots:
    void onLabelChange(QObject *sender = nullptr) override;

protected:
    struct LabelStrings {
        const char *start, *end, *truncated;
        int cutTo; // characters of start and subject kept; 0: all
    };
    virtual LabelStrings labelStrings() const = 0;
    // What the label names: the file name, the URL, the text.
    virtual QString labelSubject() const = 0;

    // The response being edited (the sheet's active one), or null.
    ComTavrenholmQDResponse *response() const;
    void handResponseBack();
    // The label field shows the response's label, selected.
    void showLabel(bool selected);
    // Gives the response its one action act whose ch12 names a new dataspace holding data.
    void storeDataAction(std::int16_t act, const QByteArray &data);
    // The dataspace of the response's first action when that is act and the dataspace exists.
    const QByteArray *dataOfFirstAction(std::int16_t act) const;

private:
    QPointer<QLineEdit> label_;
};

class ComTavrenholmQDLaunchFileSubview : public ComTavrenholmQDDataSubview {
    Q_OBJECT
public:
    explicit ComTavrenholmQDLaunchFileSubview(QWidget *parent = nullptr);

    void connectOutlets(const qd::appkit::Nib &nib) override;

    void updateWithResponse(ComTavrenholmQDResponse *response) override;
    void synchronizeResponse() override;
    void updateControls() override;
    bool isResponseValid() override { return !absolutePath_.isEmpty(); }
    QWidget *preferredFirstResponder() override { return label(); }

    static std::optional<QString> filePathFromAlias(const QByteArray &alias);
    static std::optional<QByteArray> aliasFromFilePath(const QString &path);

    QString absolutePath() const { return absolutePath_; }
    QLineEdit *filename() const { return filename_; }

public slots:
    void onBrowse(QObject *sender = nullptr);
    void browseDidEnd(int returnCode, QObject *files);

protected:
    LabelStrings labelStrings() const override;
    QString labelSubject() const override;

private:
    QPointer<QLineEdit> filename_;
    QPointer<QPushButton> browse_;
    QString absolutePath_;
};

class ComTavrenholmQDLaunchURLSubview : public ComTavrenholmQDDataSubview {
    Q_OBJECT
public:
    explicit ComTavrenholmQDLaunchURLSubview(QWidget *parent = nullptr);

    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;

    void updateWithResponse(ComTavrenholmQDResponse *response) override;
    void synchronizeResponse() override;
    void updateControls() override;
    bool isResponseValid() override { return !theURL_.isEmpty(); }
    QWidget *preferredFirstResponder() override { return url_; }

    QString theURL() const { return theURL_; }
    QLineEdit *url() const { return url_; }

public slots:
    void onURLChange(QObject *sender = nullptr);

protected:
    LabelStrings labelStrings() const override;
    QString labelSubject() const override { return theURL_; }

private:
    QPointer<QLineEdit> url_;
    QString theURL_;
};

class ComTavrenholmQDPasteTextSubview : public ComTavrenholmQDDataSubview {
    Q_OBJECT
public:
    explicit ComTavrenholmQDPasteTextSubview(QWidget *parent = nullptr);

    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;

    void updateWithResponse(ComTavrenholmQDResponse *response) override;
    void synchronizeResponse() override;
    void updateControls() override;
    bool isResponseValid() override { return !theText_.isEmpty(); }
    QWidget *preferredFirstResponder() override { return textView_; }

    // The UTF-8 form of text, cut to the longest run of whole characters within maxBytes.
    static QByteArray truncatedUTF8(const QString &text, int maxBytes);

    QString theText() const { return theText_; }
    QPlainTextEdit *textView() const { return textView_; }

public slots:
    void onTextChange(QObject *sender = nullptr);

protected:
    LabelStrings labelStrings() const override;
    QString labelSubject() const override;

private:
    QPointer<QPlainTextEdit> textView_;
    QString theText_;
};
