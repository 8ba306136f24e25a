#pragma once

#include <QWebEnginePage>

// A page that, while silent, opens no window of the program's: script dialogs
// are answered as if dismissed, file choosers choose nothing, and links to
// schemes the engine would hand to another program are not followed. Whatever
// the engine would otherwise leave waiting for an answer (permissions,
// authentication, quota, protocol handlers, full screen, client certificates)
// is refused at once, silent or not, so the page never hangs on it.
class SilentPage : public QWebEnginePage
{
public:
    explicit SilentPage(QWebEngineProfile *profile, QObject *parent = nullptr);

    void setSilent(bool on);

protected:
    void javaScriptAlert(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &msg) override;
    bool javaScriptPrompt(const QUrl &securityOrigin, const QString &msg,
                          const QString &defaultValue, QString *result) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString &message,
                                  int lineNumber, const QString &sourceID) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList &oldFiles,
                            const QStringList &acceptedMimeTypes) override;
    bool certificateError(const QWebEngineCertificateError &error) override;
    QWebEnginePage *createWindow(WebWindowType type) override;
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;

private:
    bool silent = false;
};
