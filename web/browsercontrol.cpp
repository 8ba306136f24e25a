#include "browsercontrol.h"

#include "silentpage.h"

#include <QCoreApplication>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>
#include <QWebEngineView>

BrowserControl::BrowserControl(QWidget *parent)
    : QWidget(parent), profile(new QWebEngineProfile(this)), page(nullptr),
      view(new QWebEngineView(this))
{
    // The engine draws through OpenGL, whose compiled shaders Qt would
    // otherwise keep in the user's cache folder.
    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
    connect(profile, &QWebEngineProfile::downloadRequested, this,
            [](QWebEngineDownloadItem *download) { download->cancel(); });
    page = new SilentPage(profile, view);
    view->setPage(page);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
}

// A profile must outlive its pages, else the engine complains and may crash.
BrowserControl::~BrowserControl()
{
    delete view;
}

void BrowserControl::setSilent(bool silent)
{
    page->setSilent(silent);
    view->setContextMenuPolicy(silent ? Qt::NoContextMenu : Qt::DefaultContextMenu);
}

void BrowserControl::navigate(const QString &address)
{
    view->load(QUrl(address));
}
