#pragma once

#include <memory>

class QString;
class QWidget;

// The system's WebBrowser control in a container of our own, active in place
// in a native widget's window. The control goes with this object.
class BrowserContainer
{
public:
    // Null when the system has no such control.
    static std::unique_ptr<BrowserContainer> embed(const QWidget *host);
    ~BrowserContainer();

    BrowserContainer(const BrowserContainer &) = delete;
    BrowserContainer &operator=(const BrowserContainer &) = delete;

    void setSilent(bool on);
    void navigate(const QString &address);
    // Fits the control to the host widget.
    void fit();

private:
    class Site;
    explicit BrowserContainer(Site *site);

    Site *const site;
};
