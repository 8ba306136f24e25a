// The WebBrowser control's wiring into the Qt widget: the native window it
// sits in, made when the panel is first shown.
#include "browsercontrol.h"

#include "browsercontrol_windows_container.h"

#include <QVBoxLayout>

namespace {

// The native window the control sits in. Qt paints nothing of it: the
// control's own window covers it.
class ControlWindow : public QWidget
{
public:
    explicit ControlWindow(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_PaintOnScreen);
        setAttribute(Qt::WA_NoSystemBackground);
    }

    QPaintEngine *paintEngine() const override { return nullptr; }

    void setSilent(bool on)
    {
        silent = on;
        if (container)
            container->setSilent(on);
    }

    void navigate(const QString &to)
    {
        if (container)
            container->navigate(to);
        else
            address = to;
    }

protected:
    // The control needs its window, which Qt makes once the panel is shown
    // in its final place; until then the address waits.
    void showEvent(QShowEvent *) override
    {
        if (embedded)
            return;
        embedded = true;
        container = BrowserContainer::embed(this);
        if (!container)
            return;
        container->setSilent(silent);
        if (!address.isEmpty())
            container->navigate(address);
    }

    void resizeEvent(QResizeEvent *) override
    {
        if (container)
            container->fit();
    }

private:
    std::unique_ptr<BrowserContainer> container;
    bool embedded = false;
    bool silent = false;
    QString address;
};

} // namespace

struct BrowserControl::Engine
{
    ControlWindow *window;
};

BrowserControl::BrowserControl(QWidget *parent)
    : QWidget(parent), engine(new Engine{new ControlWindow(this)})
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(engine->window);
}

BrowserControl::~BrowserControl() = default;

void BrowserControl::setSilent(bool silent)
{
    engine->window->setSilent(silent);
}

void BrowserControl::navigate(const QString &address)
{
    engine->window->navigate(address);
}
