/*
 * Hosts the system's browser control inside a Qt widget's native window. BrowserContainer::embed()
 * makes a reference-counted Site, which creates the control, subscribes to its events and
 * activates it; BrowserContainer then passes its calls on to that Site until its destructor closes
 * it. Calls also come the other way: the control asks the Site for interfaces through
 * QueryInterface, and gets either the Site itself or one of its two parts, documentHost and
 * eventSink. Both parts read the Site's silent flag by reference, so one switch governs them and
 * the control together.
 */
#include "browsercontrol_windows_container.h"

#include "browsercontrol_windows_dochost.h"
#include "browsercontrol_windows_events.h"

#include <QString>
#include <QWidget>

#include <windows.h>

#include <exdisp.h>
#include <ole2.h>

namespace {

// The system's WebBrowser control.
const wchar_t webBrowserClass[] = L"{8856F961-340A-11D0-A96B-00C04FD705A2}";

// Nulling the pointer as well lets close() run after a partial embed(), or twice, without
// releasing anything a second time.
template <typename T> void release(T *&pointer)
{
    if (pointer)
        pointer->Release();
    pointer = nullptr;
}

} // namespace

// Our side of the control's conversation with its container: the site it
// sits in and the frame around it, with the host of its documents and the
// receiver of its events as parts. Qt's Windows platform makes the GUI thread
// a single-threaded apartment (it calls OleInitialize there), so the control
// calls this object on that thread only.
class BrowserContainer::Site final : public IOleClientSite,
                                     public IOleInPlaceSite,
                                     public IOleInPlaceFrame
{
public:
    // winId() makes Qt create the native window if the widget has none yet, and the handle is kept
    // for the Site's lifetime. IUnknown is reached through three bases here, so the casts to
    // IOleClientSite pick one of them; the parts use it as their owner.
    explicit Site(const QWidget *host)
        : host(host), window(reinterpret_cast<HWND>(host->winId())),
          documentHost(static_cast<IOleClientSite *>(this), silent),
          eventSink(static_cast<IOleClientSite *>(this), silent)
    {}

    // Creates the control in the window and makes it active in place; false
    // when the system has no such control.
    bool embed();
    // Leaves the control and lets it go; nothing reaches this object after.
    void close();
    void setSilent(bool on);
    void navigate(const QString &address);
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
    // S_FALSE says the frame did not use the key, so its handling goes on elsewhere.
    HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG *, WORD) override { return S_FALSE; }

private:
    // Private, so that a Site can only live on the heap and end through Release().
    ~Site() = default;
    RECT area() const;

    // Starts at 1 for the creator's own reference, which BrowserContainer gives back. A plain
    // counter will do because the calls stay on one thread.
    ULONG references = 1;
    const QWidget *host;
    HWND window;
    // Both parts hold a reference to this very field, so it must stay a member of the Site; a
    // change counts from their next question or event.
    bool silent = false;
    DocumentHost documentHost;
    BrowserEvents eventSink;
    IOleObject *object = nullptr;
    IOleInPlaceObject *inPlace = nullptr;
    IWebBrowser2 *browser = nullptr;
    IConnectionPoint *events = nullptr;
    // Has a meaning only while events is not null; Unadvise needs it to end the subscription.
    DWORD eventsCookie = 0;
};

bool BrowserContainer::Site::embed()
{
    CLSID id;
    if (FAILED(CLSIDFromString(webBrowserClass, &id)) ||
        FAILED(CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                reinterpret_cast<void **>(&object))))
        return false;
    // The site is set before activation, because the control turns to its client site for the
    // window and the frame while it is being activated.
    object->SetClientSite(static_cast<IOleClientSite *>(this));
    object->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void **>(&browser));
    object->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void **>(&inPlace));

    // Events are optional: if Advise fails, the connection point is released and nulled, so
    // close() will not unsubscribe with a cookie it never got. The container pointer is needed
    // only for the lookup and goes at once.
    IConnectionPointContainer *points = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IConnectionPointContainer,
                                         reinterpret_cast<void **>(&points)))) {
        if (SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &events)) &&
            FAILED(events->Advise(static_cast<IDispatch *>(&eventSink), &eventsCookie)))
            release(events);
        points->Release();
    }

    RECT rect = area();
    // Activation calls back into this object before DoVerb returns, among others GetWindow and
    // GetWindowContext, so window and host must already be set; the constructor sees to that.
    object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite *>(this), 0,
                   window, &rect);
    // Reached once the control object exists. browser, inPlace and events may each still be null,
    // which is why the other methods test them before use.
    return true;
}

void BrowserContainer::Site::close()
{
    // Teardown runs from the outside in: events stop first, then the control leaves the window,
    // and only then is it closed and parted from its site. Each step tests its pointer, so this
    // also cleans up after an embed() that stopped early.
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
        // Closes without saving; SaveObject() offers no storage either.
        object->Close(OLECLOSE_NOSAVE);
        object->SetClientSite(nullptr);
        release(object);
    }
}

void BrowserContainer::Site::setSilent(bool on)
{
    // Stored even without a browser, since the parts consult the flag themselves; put_Silent
    // covers the boxes the control governs on its own.
    silent = on;
    if (browser)
        browser->put_Silent(on ? VARIANT_TRUE : VARIANT_FALSE);
}

void BrowserContainer::Site::navigate(const QString &address)
{
    if (!browser)
        return;
    // Navigate expects a BSTR, which carries its own length, so the text is copied into one and
    // freed here after the call. The cast holds because OLECHAR is 16 bits wide on Windows, like
    // Qt's UTF-16 units.
    BSTR url = SysAllocString(reinterpret_cast<const OLECHAR *>(address.utf16()));
    // Empty variants stand for no flags, target frame, post data or extra headers.
    VARIANT none;
    VariantInit(&none);
    browser->Navigate(url, &none, &none, &none, &none);
    SysFreeString(url);
}

void BrowserContainer::Site::fit()
{
    if (!inPlace)
        return;
    // Position and clip are the same rectangle, so no part of the control is cut off.
    const RECT rect = area();
    inPlace->SetObjectRects(&rect, &rect);
}

// The widget's size, not the window's: Qt sizes the native window only after
// the widget's resize and show events.
RECT BrowserContainer::Site::area() const
{
    // Qt's sizes are device independent while the control wants physical pixels: a 625 x 413
    // widget at a ratio of 1.5 gives 937.5 x 619.5, rounded to 938 x 620.
    const qreal ratio = host->devicePixelRatioF();
    return RECT{0, 0, LONG(qRound(host->width() * ratio)), LONG(qRound(host->height() * ratio))};
}

HRESULT BrowserContainer::Site::QueryInterface(REFIID iid, void **result)
{
    if (!result)
        return E_POINTER;
    // IUnknown must yield the same pointer at every request, as COM compares objects by it. Each
    // branch casts to the exact interface asked for, because the bases and parts lie at different
    // addresses.
    if (iid == IID_IUnknown || iid == IID_IOleClientSite)
        *result = static_cast<IOleClientSite *>(this);
    else if (iid == IID_IOleWindow || iid == IID_IOleInPlaceSite)
        *result = static_cast<IOleInPlaceSite *>(this);
    else if (iid == IID_IOleInPlaceUIWindow || iid == IID_IOleInPlaceFrame)
        *result = static_cast<IOleInPlaceFrame *>(this);
    else if (iid == IID_IDocHostUIHandler)
        *result = static_cast<IDocHostUIHandler *>(&documentHost);
    else if (iid == IID_IDocHostShowUI)
        *result = static_cast<IDocHostShowUI *>(&documentHost);
    else if (iid == IID_IOleCommandTarget)
        *result = static_cast<IOleCommandTarget *>(&documentHost);
    else if (iid == IID_IDispatch || iid == DIID_DWebBrowserEvents2)
        *result = static_cast<IDispatch *>(&eventSink);
    else {
        *result = nullptr;
        return E_NOINTERFACE;
    }
    // One count covers the Site and both parts, as the parts forward AddRef and Release to their
    // owner; a pointer to any of them keeps the whole alive.
    AddRef();
    return S_OK;
}

ULONG BrowserContainer::Site::Release()
{
    // The count is copied first because no member may be read after the delete.
    const ULONG left = --references;
    if (left == 0)
        delete this;
    return left;
}

HRESULT BrowserContainer::Site::GetMoniker(DWORD, DWORD, IMoniker **moniker)
{
    *moniker = nullptr;
    return E_NOTIMPL;
}

HRESULT BrowserContainer::Site::GetContainer(IOleContainer **container)
{
    *container = nullptr;
    return E_NOINTERFACE;
}

HRESULT BrowserContainer::Site::GetWindow(HWND *result)
{
    *result = window;
    return S_OK;
}

HRESULT BrowserContainer::Site::GetWindowContext(IOleInPlaceFrame **frame,
                                                 IOleInPlaceUIWindow **document, RECT *position,
                                                 RECT *clip, OLEINPLACEFRAMEINFO *info)
{
    *frame = static_cast<IOleInPlaceFrame *>(this);
    // The frame pointer goes out as a counted reference, which the caller releases. The null
    // document window below means that the frame serves as the document's window too.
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
HRESULT BrowserContainer::Site::OnPosRectChange(const RECT *)
{
    fit();
    return S_OK;
}

BrowserContainer::BrowserContainer(Site *site) : site(site) {}

std::unique_ptr<BrowserContainer> BrowserContainer::embed(const QWidget *host)
{
    // The new Site already holds one reference. On failure close() drops whatever was obtained and
    // Release() gives that reference up; on success it passes to the BrowserContainer.
    auto *site = new Site(host);
    if (!site->embed()) {
        site->close();
        site->Release();
        return nullptr;
    }
    return std::unique_ptr<BrowserContainer>(new BrowserContainer(site));
}

BrowserContainer::~BrowserContainer()
{
    // close() must come before Release(): it makes the control let go of the Site, which might
    // otherwise outlive this object with the control still attached.
    site->close();
    site->Release();
}

void BrowserContainer::setSilent(bool on)
{
    site->setSilent(on);
}

void BrowserContainer::navigate(const QString &address)
{
    site->navigate(address);
}

void BrowserContainer::fit()
{
    site->fit();
}
