#include "silentpage.h"

#include <QAuthenticator>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEngineClientCertificateSelection>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineQuotaRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

SilentPage::SilentPage(QWebEngineProfile *profile, QObject *parent)
    : QWebEnginePage(profile, parent)
{
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl &origin, Feature feature) {
                setFeaturePermission(origin, feature, PermissionDeniedByUser);
            });
    // An untouched authenticator would be answered with the page's own
    // credentials prompt; an empty one cancels the request.
    connect(this, &QWebEnginePage::authenticationRequired, this,
            [](const QUrl &, QAuthenticator *authenticator) { *authenticator = QAuthenticator(); });
    connect(this, &QWebEnginePage::proxyAuthenticationRequired, this,
            [](const QUrl &, QAuthenticator *authenticator, const QString &) {
                *authenticator = QAuthenticator();
            });
    connect(this, &QWebEnginePage::quotaRequested, this,
            [](QWebEngineQuotaRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::fullScreenRequested, this,
            [](QWebEngineFullScreenRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::selectClientCertificate, this,
            [](QWebEngineClientCertificateSelection selection) { selection.selectNone(); });
}

// The engine answers window.print() by starting a print job that nobody
// finishes; meanwhile the page takes no input. While silent, printing is a
// function that does nothing, in every frame, before any script of the page.
void SilentPage::setSilent(bool on)
{
    silent = on;
    const QString name = QStringLiteral("tambrel-no-print");
    for (const QWebEngineScript &script : scripts().findScripts(name))
        scripts().remove(script);
    if (!silent)
        return;
    QWebEngineScript noPrint;
    noPrint.setName(name);
    noPrint.setSourceCode(QStringLiteral("window.print = function () {};"));
    noPrint.setInjectionPoint(QWebEngineScript::DocumentCreation);
    noPrint.setWorldId(QWebEngineScript::MainWorld);
    noPrint.setRunsOnSubFrames(true);
    scripts().insert(noPrint);
}

void SilentPage::javaScriptAlert(const QUrl &securityOrigin, const QString &msg)
{
    if (!silent)
        QWebEnginePage::javaScriptAlert(securityOrigin, msg);
}

// Also asked for a leave-page question; "no" keeps the page where it is.
bool SilentPage::javaScriptConfirm(const QUrl &securityOrigin, const QString &msg)
{
    return !silent && QWebEnginePage::javaScriptConfirm(securityOrigin, msg);
}

bool SilentPage::javaScriptPrompt(const QUrl &securityOrigin, const QString &msg,
                                  const QString &defaultValue, QString *result)
{
    return !silent && QWebEnginePage::javaScriptPrompt(securityOrigin, msg, defaultValue, result);
}

// The base class copies the page's console to the program's log; there is none.
void SilentPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int,
                                          const QString &)
{}

QStringList SilentPage::chooseFiles(FileSelectionMode mode, const QStringList &oldFiles,
                                    const QStringList &acceptedMimeTypes)
{
    if (silent)
        return QStringList();
    return QWebEnginePage::chooseFiles(mode, oldFiles, acceptedMimeTypes);
}

bool SilentPage::certificateError(const QWebEngineCertificateError &)
{
    return false;
}

QWebEnginePage *SilentPage::createWindow(WebWindowType)
{
    return nullptr;
}

// The engine hands schemes it cannot show itself (mailto:, custom ones) to the
// desktop, which starts another program.
bool SilentPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    static const QStringList shownByEngine = {QStringLiteral("http"), QStringLiteral("https"),
                                              QStringLiteral("about"), QStringLiteral("data"),
                                              QStringLiteral("blob")};
    if (silent && !shownByEngine.contains(url.scheme(), Qt::CaseInsensitive))
        return false;
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}
