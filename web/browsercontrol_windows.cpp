#include "browsercontrol.h"

#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>

#include <windows.h>

#include <exdisp.h>
#include <exdispid.h>
#include <ole2.h>

// Defines here the identifiers of mshtmhst.h that libuuid lacks
// (IID_IDocHostShowUI, CGID_DocHostCommandHandler).
#include <initguid.h>

#include <mshtmhst.h>

namespace {

// The system's WebBrowser control.
const wchar_t webBrowserClass[] = L"{8856F961-340A-11D0-A96B-00C04FD705A2}";

// Our side of the control's conversation with its container: the site it
// sits in, the frame around it, the host of its documents and the receiver
// of its events. Qt's Windows platform makes the GUI thread a single-threaded
// apartment (it calls OleInitialize there), so the control calls this object
// on that thread only.
class Container final : public IOleClientSite,
                        public IOleInPlaceSite,
                        public IOleInPlaceFrame,
                        public IDocHostUIHandler,
                        public IDocHostShowUI,
                        public IOleCommandTarget,
                        public IDispatch
{
public:
    explicit Container(const QWidget *host)
        : host(host), window(reinterpret_cast<HWND>(host->winId()))
    {}

    // Creates the control in the window and makes it active in place; false
    // when the system has no such control.
    bool embed();
    // Leaves the control and lets it go; nothing reaches this object after.
    void close();
    void setSilent(bool on);
    void navigate(const QString &address);
    // Fits the control to the host widget.
    void fit();

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override;

    // IOleClientSite
    HRESULT STDMETHODCALLTYPE SaveObject() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker **moniker) override;
    HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer **container) override;
    HRESULT STDMETHODCALLTYPE ShowObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IOleWindow, of the site and of the frame
    HRESULT STDMETHODCALLTYPE GetWindow(HWND *result) override;
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

    // IOleInPlaceSite
    HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame **frame,
                                               IOleInPlaceUIWindow **document, RECT *position,
                                               RECT *clip, OLEINPLACEFRAMEINFO *info) override;
    HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnPosRectChange(const RECT *) override;

    // IOleInPlaceUIWindow and IOleInPlaceFrame: no menus, tools or status bar.
    HRESULT STDMETHODCALLTYPE GetBorder(RECT *) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT STDMETHODCALLTYPE RequestBorderSpace(const BORDERWIDTHS *) override
    {
        return INPLACE_E_NOTOOLSPACE;
    }
    HRESULT STDMETHODCALLTYPE SetBorderSpace(const BORDERWIDTHS *) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetActiveObject(IOleInPlaceActiveObject *, LPCOLESTR) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InsertMenus(HMENU, OLEMENUGROUPWIDTHS *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RemoveMenus(HMENU) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetStatusText(LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE EnableModeless(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG *, WORD) override { return S_FALSE; }

    // IDocHostUIHandler
    HRESULT STDMETHODCALLTYPE ShowContextMenu(DWORD, POINT *, IUnknown *, IDispatch *) override;
    HRESULT STDMETHODCALLTYPE GetHostInfo(DOCHOSTUIINFO *info) override;
    HRESULT STDMETHODCALLTYPE ShowUI(DWORD, IOleInPlaceActiveObject *, IOleCommandTarget *,
                                     IOleInPlaceFrame *, IOleInPlaceUIWindow *) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE HideUI() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE UpdateUI() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDocWindowActivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnFrameWindowActivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE ResizeBorder(LPCRECT, IOleInPlaceUIWindow *, BOOL) override
    {
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(LPMSG, const GUID *, DWORD) override
    {
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE GetOptionKeyPath(LPOLESTR *key, DWORD) override;
    HRESULT STDMETHODCALLTYPE GetDropTarget(IDropTarget *, IDropTarget **target) override;
    HRESULT STDMETHODCALLTYPE GetExternal(IDispatch **external) override;
    HRESULT STDMETHODCALLTYPE TranslateUrl(DWORD, LPWSTR, LPWSTR *translated) override;
    HRESULT STDMETHODCALLTYPE FilterDataObject(IDataObject *, IDataObject **result) override;

    // IDocHostShowUI
    HRESULT STDMETHODCALLTYPE ShowMessage(HWND, LPOLESTR, LPOLESTR, DWORD, LPOLESTR, DWORD,
                                          LRESULT *result) override;
    HRESULT STDMETHODCALLTYPE ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch *) override;

    // IOleCommandTarget
    HRESULT STDMETHODCALLTYPE QueryStatus(const GUID *, ULONG, OLECMD *, OLECMDTEXT *) override
    {
        return OLECMDERR_E_UNKNOWNGROUP;
    }
    HRESULT STDMETHODCALLTYPE Exec(const GUID *group, DWORD command, DWORD, VARIANT *,
                                   VARIANT *out) override;

    // IDispatch, for the control's events (DWebBrowserEvents2)
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT *count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID event, REFIID, LCID, WORD, DISPPARAMS *parameters,
                                     VARIANT *, EXCEPINFO *, UINT *) override;

private:
    ~Container() = default;
    RECT area() const;

    ULONG references = 1;
    const QWidget *host;
    HWND window;
    bool silent = false;
    IOleObject *object = nullptr;
    IOleInPlaceObject *inPlace = nullptr;
    IWebBrowser2 *browser = nullptr;
    IConnectionPoint *events = nullptr;
    DWORD eventsCookie = 0;
};

template <typename T> void release(T *&pointer)
{
    if (pointer)
        pointer->Release();
    pointer = nullptr;
}

bool Container::embed()
{
    CLSID id;
    if (FAILED(CLSIDFromString(webBrowserClass, &id)) ||
        FAILED(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                reinterpret_cast<void **>(&object))))
        return false;
    object->SetClientSite(static_cast<IOleClientSite *>(this));
    object->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void **>(&browser));
    object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void **>(&inPlace));

    IConnectionPointContainer *points = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IConnectionPointContainer,
                                         reinterpret_cast<void **>(&points)))) {
        if (SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &events)) &&
            FAILED(events->Advise(static_cast<IDispatch *>(this), &eventsCookie)))
            release(events);
        points->Release();
    }

    RECT rect = area();
    object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite *>(this), 0,
                   window, &rect);
    return true;
}

void Container::close()
{
    if (events) {
        events->Unadvise(eventsCookie);
        release(events);
    }
    release(browser);
    if (inPlace) {
        inPlace->InPlaceDeactivate();
        release(inPlace);
    }
    if (object) {
        object->Close(OLECLOSE_NOSAVE);
        object->SetClientSite(nullptr);
        release(object);
    }
}

void Container::setSilent(bool on)
{
    silent = on;
    if (browser)
        browser->put_Silent(on ? VARIANT_TRUE : VARIANT_FALSE);
}

void Container::navigate(const QString &address)
{
    if (!browser)
        return;
    BSTR url = SysAllocString(reinterpret_cast<const OLECHAR *>(address.utf16()));
    VARIANT none;
    VariantInit(&none);
    browser->Navigate(url, &none, &none, &none, &none);
    SysFreeString(url);
}

void Container::fit()
{
    if (!inPlace)
        return;
    const RECT rect = area();
    inPlace->SetObjectRects(&rect, &rect);
}

// The widget's size, not the window's: Qt sizes the native window only after
// the widget's resize and show events.
RECT Container::area() const
{
    const qreal ratio = host->devicePixelRatioF();
    return RECT{0, 0, LONG(qRound(host->width() * ratio)), LONG(qRound(host->height() * ratio))};
}

HRESULT Container::QueryInterface(REFIID iid, void **result)
{
    if (!result)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IOleClientSite)
        *result = static_cast<IOleClientSite *>(this);
    else if (iid == IID_IOleWindow || iid == IID_IOleInPlaceSite)
        *result = static_cast<IOleInPlaceSite *>(this);
    else if (iid == IID_IOleInPlaceUIWindow || iid == IID_IOleInPlaceFrame)
        *result = static_cast<IOleInPlaceFrame *>(this);
    else if (iid == IID_IDocHostUIHandler)
        *result = static_cast<IDocHostUIHandler *>(this);
    else if (iid == IID_IDocHostShowUI)
        *result = static_cast<IDocHostShowUI *>(this);
    else if (iid == IID_IOleCommandTarget)
        *result = static_cast<IOleCommandTarget *>(this);
    else if (iid == IID_IDispatch || iid == DIID_DWebBrowserEvents2)
        *result = static_cast<IDispatch *>(this);
    else {
        *result = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG Container::Release()
{
    const ULONG left = --references;
    if (left == 0)
        delete this;
    return left;
}

HRESULT Container::GetMoniker(DWORD, DWORD, IMoniker **moniker)
{
    *moniker = nullptr;
    return E_NOTIMPL;
}

HRESULT Container::GetContainer(IOleContainer **container)
{
    *container = nullptr;
    return E_NOINTERFACE;
}

HRESULT Container::GetWindow(HWND *result)
{
    *result = window;
    return S_OK;
}

HRESULT Container::GetWindowContext(IOleInPlaceFrame **frame, IOleInPlaceUIWindow **document,
                                    RECT *position, RECT *clip, OLEINPLACEFRAMEINFO *info)
{
    *frame = static_cast<IOleInPlaceFrame *>(this);
    AddRef();
    *document = nullptr;
    *position = *clip = area();
    info->fMDIApp = FALSE;
    info->hwndFrame = window;
    info->haccel = nullptr;
    info->cAccelEntries = 0;
    return S_OK;
}

// The control fills the window, whatever size it asks for.
HRESULT Container::OnPosRectChange(const RECT *)
{
    fit();
    return S_OK;
}

// S_OK: the host has shown the menu, so the control shows none.
HRESULT Container::ShowContextMenu(DWORD, POINT *, IUnknown *, IDispatch *)
{
    return silent ? S_OK : S_FALSE;
}

HRESULT Container::GetHostInfo(DOCHOSTUIINFO *info)
{
    info->cbSize = sizeof(DOCHOSTUIINFO);
    info->dwFlags = DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_DISABLE_HELP_MENU;
    info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
    info->pchHostCss = nullptr;
    info->pchHostNS = nullptr;
    return S_OK;
}

HRESULT Container::GetOptionKeyPath(LPOLESTR *key, DWORD)
{
    *key = nullptr;
    return E_NOTIMPL;
}

HRESULT Container::GetDropTarget(IDropTarget *, IDropTarget **target)
{
    *target = nullptr;
    return E_NOTIMPL;
}

HRESULT Container::GetExternal(IDispatch **external)
{
    *external = nullptr;
    return S_FALSE;
}

HRESULT Container::TranslateUrl(DWORD, LPWSTR, LPWSTR *translated)
{
    *translated = nullptr;
    return S_FALSE;
}

HRESULT Container::FilterDataObject(IDataObject *, IDataObject **result)
{
    *result = nullptr;
    return S_FALSE;
}

// A script's alert() and confirm(), and the control's own message boxes:
// S_OK with "cancel" stands for a box the user dismissed.
HRESULT Container::ShowMessage(HWND, LPOLESTR, LPOLESTR, DWORD, LPOLESTR, DWORD, LRESULT *result)
{
    if (!silent)
        return S_FALSE;
    *result = IDCANCEL;
    return S_OK;
}

HRESULT Container::ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch *)
{
    return silent ? S_OK : S_FALSE;
}

// The document asks its host before it shows a script error, a message, the
// find, page set-up or print dialog: while silent each is taken as shown, and
// scripts go on after an error.
HRESULT Container::Exec(const GUID *group, DWORD command, DWORD, VARIANT *, VARIANT *out)
{
    if (!group)
        return OLECMDERR_E_NOTSUPPORTED;
    if (*group != CGID_DocHostCommandHandler)
        return OLECMDERR_E_UNKNOWNGROUP;
    if (!silent)
        return OLECMDERR_E_NOTSUPPORTED;
    switch (command) {
    case OLECMDID_SHOWSCRIPTERROR:
        if (out) {
            VariantClear(out);
            out->vt = VT_BOOL;
            out->boolVal = VARIANT_TRUE;
        }
        return S_OK;
    case OLECMDID_SHOWMESSAGE:
    case OLECMDID_SHOWFIND:
    case OLECMDID_SHOWPAGESETUP:
    case OLECMDID_SHOWPRINT:
        return S_OK;
    default:
        return OLECMDERR_E_NOTSUPPORTED;
    }
}

HRESULT Container::GetTypeInfoCount(UINT *count)
{
    *count = 0;
    return S_OK;
}

// The events that would open a window or a box of the control's own are
// cancelled. DISPPARAMS holds the arguments last first.
HRESULT Container::Invoke(DISPID event, REFIID, LCID, WORD, DISPPARAMS *parameters, VARIANT *,
                          EXCEPINFO *, UINT *)
{
    const auto argument = [parameters](UINT position) -> VARIANT * {
        if (!parameters || position >= parameters->cArgs)
            return nullptr;
        return &parameters->rgvarg[parameters->cArgs - 1 - position];
    };
    const auto cancel = [](VARIANT *flag) {
        if (flag && flag->vt == (VT_BYREF | VT_BOOL))
            *flag->pboolVal = VARIANT_TRUE;
    };
    switch (event) {
    case DISPID_BEFORENAVIGATE2: {
        // The control hands schemes it cannot show itself (mailto:, custom
        // ones) to another program, after asking the user.
        static const QStringList shownByControl = {
            QStringLiteral("http"), QStringLiteral("https"),      QStringLiteral("about"),
            QStringLiteral("res"),  QStringLiteral("javascript"), QStringLiteral("data")};
        const VARIANT *url = argument(1);
        if (silent && url && url->vt == (VT_BYREF | VT_VARIANT) && url->pvarVal->vt == VT_BSTR &&
            !shownByControl.contains(QUrl(QString::fromWCharArray(url->pvarVal->bstrVal)).scheme(),
                                     Qt::CaseInsensitive))
            cancel(argument(6));
        break;
    }
    case DISPID_NEWWINDOW2:
    case DISPID_NEWWINDOW3:
        // Pop-ups, silent or not.
        cancel(argument(1));
        break;
    case DISPID_FILEDOWNLOAD: {
        // Fired before every document too, then with ActiveDocument true.
        const VARIANT *activeDocument = argument(0);
        if (activeDocument && activeDocument->vt == VT_BOOL && !activeDocument->boolVal)
            cancel(argument(1));
        break;
    }
    case DISPID_WINDOWCLOSING:
        // window.close() would ask the user whether to close.
        if (silent)
            cancel(argument(1));
        break;
    default:
        break;
    }
    return S_OK;
}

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

    ~ControlWindow() override
    {
        if (container) {
            container->close();
            container->Release();
        }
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
        container = new Container(this);
        if (!container->embed()) {
            container->close();
            container->Release();
            container = nullptr;
            return;
        }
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
    Container *container = nullptr;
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
