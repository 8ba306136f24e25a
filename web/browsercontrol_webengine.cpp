#include "browsercontrol.h"

#include "silentpage.h"

#include <QCoreApplication>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineDownloadItem>
#include <QWebEngineProfile>
#include <QWebEngineView>

struct BrowserControl::Engine
{
    QWebEngineProfile *profile;
    SilentPage *page;
    QWebEngineView *view;
};

BrowserControl::BrowserControl(QWidget *parent)
    : QWidget(parent),
      engine(new Engine{new QWebEngineProfile(this), nullptr, new QWebEngineView(this)})
{
    // The engine draws through OpenGL, whose compiled shaders Qt would
    // otherwise keep in the user's cache folder.
    QCoreApplication::setAttribute(Qt::AA_DisableShaderDiskCache);
    connect(engine->profile, &QWebEngineProfile::downloadRequested, this,
            [](QWebEngineDownloadItem *download) { download->cancel(); });
    engine->page = new SilentPage(engine->profile, engine->view);
    engine->view->setPage(engine->page);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(engine->view);
}

// A profile must outlive its pages, else the engine complains and may crash.
BrowserControl::~BrowserControl()
{
    delete engine->view;
}

void BrowserControl::setSilent(bool silent)
{
    engine->page->setSilent(silent);
    engine->view->setContextMenuPolicy(silent ? Qt::NoContextMenu : Qt::DefaultContextMenu);
}

void BrowserControl::navigate(const QString &address)
{
    engine->view->load(QUrl(address));
}
